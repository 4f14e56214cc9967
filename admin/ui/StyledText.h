// StyledText: an HTML fragment as styled text, for the windows that show a formatted
// message. The fragment goes into the body of a whole UTF-8 document in the family the
// messages use, and Qt's HTML import makes a document of it (what it cannot read is left
// out, as by any import of HTML).
#pragma once

#include <memory>

#include <QString>
#include <QTextDocument>

// The whole document text the fragment is put into.
QString HtmlDocumentForFragment(const QString& fragment);
std::unique_ptr<QTextDocument> StyledTextForHtml(const QString& fragment);
