// What the container readers share to fill a document's metadata: trimmed, bounded fields
// and the dates their formats write.
// Threads: pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A free-text metadata field (subject, description) stays below this many UTF-16 units
// whatever a file holds, as the text family's fields do.
constexpr size_t kKsMaxFieldUnits = size_t(16) << 10;

// Adds utf8, trimmed, to field, after separator when the field already holds text; an
// empty text adds nothing.
void KsAddField(std::u16string& field, std::string_view utf8, std::u16string_view separator);
// Sets a title-like field to utf8 (trimmed and cut as KsFieldText does) when it is still
// empty.
void KsSetFieldOnce(std::u16string& field, std::string_view utf8);
// Adds utf8 as one item of a list field (people, keywords), as KsAddListItem does.
void KsAddListField(std::u16string& field, std::string_view utf8);

// Seconds since 1970 of an ISO 8601 date ("2024-03-05", "2024-03-05T10:20:30Z",
// "2024-03-05T10:20:30.5+01:00"); a time without a zone is taken as UTC. 0 when the text is
// no such date.
int64_t KsParseIsoDate(std::string_view text);

// Seconds since 1970 of a UTC calendar date, any year the proleptic Gregorian calendar has.
int64_t KsUtcSeconds(int64_t year, int64_t month, int64_t day, int64_t hours, int64_t minutes,
                     int64_t seconds);
