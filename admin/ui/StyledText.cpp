/*
 * Wraps the fragment in a page by plain concatenation, so its markup stays live, and parses that
 * page into a new document the caller owns.
 */
#include "ui/StyledText.h"

QString HtmlDocumentForFragment(const QString& fragment) {
  // Not arg(): a "%1" in the fragment is text.
  return QString(
             "<!DOCTYPE html><html><head><meta charset=\"utf-8\" /></head>"
             "<body style=\"font-family:'Lucida Grande'\">") +
         fragment + "</body></html>";
}

std::unique_ptr<QTextDocument> StyledTextForHtml(const QString& fragment) {
  auto document = std::make_unique<QTextDocument>();
  document->setHtml(HtmlDocumentForFragment(fragment));
  return document;
}
