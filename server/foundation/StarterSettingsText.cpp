/*
 * Turns a StarterSettings object into readable text, one "field: value" line after another.
 * DescribeStarterSettings writes the store's own fields directly, then lets the settings_elements
 * visit functions drive one visitor object for each user and source. Those visitors and the main
 * function share a single Lines object, which appends to one string and remembers the current
 * indentation. Password hashes, passwords, the private key and its passphrase are reduced to
 * whether they are set, while the certificate is summarised by subject, issuer and expiry.
 */
#include "foundation/StarterSettingsText.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/HierarchicalException.h"
#include "crypto/CCertificateServices.h"
#include "foundation/StarterSettingsElements.h"

namespace {

// Escapes quotes, backslashes and control characters so that a value stays on its own line and
// cannot pass for another field. Bytes from 0x80 up go through unchanged, which keeps UTF-8 text
// readable.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  // The bytes are taken as unsigned: where char is signed, a byte such as 0xC3 would be negative,
  // pass the test for being below 0x20 and be escaped by mistake.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // An escape takes four characters and the terminator; byte 0x1b, for example, becomes
          // \x1b.
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
          out += escaped;
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

// Going through uint32_t gives negative values their 32-bit pattern, so -1 prints as 0xFFFFFFFF
// and 26 as 0x0000001A.
std::string Hex32(int32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", unsigned(uint32_t(value)));
  return text;
}

const char* FlagText(bool value) { return value ? "true" : "false"; }

// Reveals only whether a value is present, neither its text nor its length.
const char* Secret(const std::string& value) { return value.empty() ? "(empty)" : "(set)"; }

std::string UtcText(long seconds) {
  using namespace std::chrono;
  const sys_seconds time{std::chrono::seconds{seconds}};
  // Rounding down rather than towards zero keeps times before 1970 right: -1 second falls on day
  // -1, leaving 86399 seconds, and prints as 1969-12-31T23:59:59Z.
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss<std::chrono::seconds> clock{time - day};
  char text[64];  // room for what the compiler cannot bound
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), long(clock.hours().count()),
                long(clock.minutes().count()), long(clock.seconds().count()));
  return text;
}

// Subject and issuer are quoted because their text comes from the certificate. A
// HierarchicalException from parsing becomes a fixed text, so an unreadable certificate does not
// cost the reader the rest of the description.
std::string Certificate(const std::string& pem) {
  if (pem.empty()) return "(empty)";
  KsCertificateReport report;
  try {
    CCertificateServices::DescribeCertificatePEM(pem, report);
  } catch (const HierarchicalException&) {
    return "unreadable certificate (set)";
  }
  return "subject " + Quoted(report.subject) + ", issuer " + Quoted(report.issuer) + ", expires " +
         UtcText(report.expiry) + " (set)";
}

// The values 3 and 7 give "[3, 7]"; an empty list gives "[]".
std::string List(const std::vector<int32_t>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(values[i]);
  }
  return out + "]";
}

// Keeps a reference to the caller's string, which must therefore outlive this object. The
// indentation set by Indent holds for every later Add until it is changed.
class Lines {
 public:
  explicit Lines(std::string& out) : mOut(out) {}
  void Indent(bool indent) { mIndent = indent; }
  void Add(const char* field, const std::string& value) {
    mOut += mIndent ? "  " : "";
    mOut += field;
    mOut += ": ";
    mOut += value;
    mOut += '\n';
  }
  void Add(const char* field, const char* value) { Add(field, std::string(value)); }
  void Add(const char* field, int64_t value) { Add(field, std::to_string(value)); }
  // Ignores the indentation, so a heading starts at the left margin.
  void Heading(const std::string& text) { mOut += text + ":\n"; }

 private:
  std::string& mOut;
  bool mIndent = false;
};

using settings_elements::Presence;
using settings_elements::SourceRule;
using settings_elements::UserRule;

// The lines of a user's or a source's elements, in file order.
class RecordLines {
 public:
  explicit RecordLines(Lines& lines) : mLines(lines) {}
  // Presence has no influence here or in the two methods below: whatever element is handed over
  // gets its line.
  void Int(const char* name, int32_t value, Presence) { mLines.Add(name, int64_t(value)); }
  void String(const char* name, const std::string& value, Presence) {
    mLines.Add(name, Quoted(value));
  }
  void Flag(const char* name, bool value, Presence) { mLines.Add(name, FlagText(value)); }

 protected:
  Lines& mLines;
};

class UserLines : public RecordLines {
 public:
  UserLines(Lines& lines, const StarterSettings::User& user) : RecordLines(lines), mUser(user) {}
  // The rule is not examined, so each call writes both hash lines.
  void Own(UserRule) {
    mLines.Add("PasswordHash", Secret(mUser.PasswordHash));
    mLines.Add("PasswordHashSHA3_512", Secret(mUser.PasswordHashSHA3_512));
  }

 private:
  const StarterSettings::User& mUser;
};

class SourceLines : public RecordLines {
 public:
  SourceLines(Lines& lines, const StarterSettings::Source& source)
      : RecordLines(lines), mSource(source) {}
  // Handles the elements that need more than a plain number, text or flag: a hexadecimal ID, a
  // list, or values that must be masked. One rule may yield two lines.
  void Own(SourceRule rule) {
    switch (rule) {
      case SourceRule::kID:
        mLines.Add("ID", Hex32(mSource.ID));
        break;
      case SourceRule::kUserUIDs:
        mLines.Add("UserUIDs", List(mSource.UserUIDs));
        break;
      case SourceRule::kAnonymousPassword:
        mLines.Add("AnonymousPasswordHash", Secret(mSource.AnonymousPasswordHash));
        mLines.Add("AnonymousPasswordHashSHA3_512", Secret(mSource.AnonymousPasswordHashSHA3_512));
        break;
      case SourceRule::kEncryptionPassword:
        // The next update is the store's own (no element holds it); it shows where the
        // store declares it, just before the password.
        mLines.Add("NextScheduledUpdate", mSource.NextScheduledUpdate);
        mLines.Add("EncryptionPassword", Secret(mSource.EncryptionPassword));
        break;
    }
  }

 private:
  const StarterSettings::Source& mSource;
};

}  // namespace

// The store's own fields come in declaration order, with those that no element holds (the
// counts, TLSAvailable, TLSUnusable); users and sources in file order, which is nearly the
// same.
std::string DescribeStarterSettings(const StarterSettings& s) {
  std::string out;
  Lines lines(out);
  lines.Add("StarterPath", Quoted(s.StarterPath));
  lines.Add("KestrunFolder", Quoted(s.KestrunFolder));
  lines.Add("Name", Quoted(s.Name));
  lines.Add("LastUserUID", s.LastUserUID);
  lines.Add("Users", int64_t(s.Users.size()));
  lines.Add("AllowPasswordChange", FlagText(s.AllowPasswordChange));
  lines.Add("Sources", int64_t(s.Sources.size()));
  lines.Add("StarterPID", s.StarterPID);
  lines.Add("StarterPIDBootTime", s.StarterPIDBootTime);
  lines.Add("StarterPIDLastTime", s.StarterPIDLastTime);
  lines.Add("DaemonMode", FlagText(s.DaemonMode));
  lines.Add("DisableLaunchAtStartup", FlagText(s.DisableLaunchAtStartup));
  lines.Add("StarterPortRangeFirst", s.StarterPortRangeFirst);
  lines.Add("StarterPortRangeLast", s.StarterPortRangeLast);
  lines.Add("StarterCurrentPort", s.StarterCurrentPort);
  lines.Add("IndexerPortRangeFirst", s.IndexerPortRangeFirst);
  lines.Add("IndexerPortRangeLast", s.IndexerPortRangeLast);
  lines.Add("ErrorCode", s.ErrorCode);
  lines.Add("HighestSrcID", s.HighestSrcID);
  lines.Add("StarterID", Hex32(s.StarterID));
  lines.Add("TLSCertificateDescription", Quoted(s.TLSCertificateDescription));
  lines.Add("TLSCertificateData", Certificate(s.TLSCertificateData));
  lines.Add("TLSPrivateKeyData", Secret(s.TLSPrivateKeyData));
  lines.Add("TLSPrivateKeyPassphrase", Secret(s.TLSPrivateKeyPassphrase));
  lines.Add("TLSCustomDomainName", Quoted(s.TLSCustomDomainName));
  lines.Add("TLSAvailable", FlagText(s.TLSAvailable));
  lines.Add("TLSUnusable", FlagText(s.TLSUnusable));

  for (size_t i = 0; i < s.Users.size(); ++i) {
    const StarterSettings::User& user = s.Users[i];
    // Numbers count from 1 by position in the vector and are not UIDs; Users[0] appears as "User
    // 1:".
    lines.Heading("User " + std::to_string(i + 1));
    lines.Indent(true);
    // The visitor is made anew for each user because it is bound to that record: Own receives only
    // a rule and reads the hashes from the user itself. The visitor and the visit call below must
    // therefore get the same user.
    UserLines visitor(lines, user);
    settings_elements::VisitUserElements(user, visitor);
    lines.Indent(false);
  }
  for (size_t i = 0; i < s.Sources.size(); ++i) {
    const StarterSettings::Source& source = s.Sources[i];
    lines.Heading("Source " + std::to_string(i + 1));
    lines.Indent(true);
    SourceLines visitor(lines, source);
    settings_elements::VisitSourceElements(source, visitor);
    lines.Indent(false);
  }
  return out;
}
