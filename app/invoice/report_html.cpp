/*
 * Builds the HTML and the window title for a report that came in place of an invoice: either a
 * list of errors or a buyer's message. ReportHtml writes the report's body according to its kind,
 * then page() sets it inside the full page that DetailsHtml makes for the message. Values pass
 * through e() before they join the markup.
 */
#include "app/invoice/report_html.hpp"

#include <fmt/format.h>

#include "app/texts.hpp"
#include "invoice/format.hpp"

namespace kelvarin::app {

namespace r = texts::spv_report;

namespace {

std::string e(std::string_view s) { return htmlEscape(s); }

// An empty value yields no row at all, so callers can pass optional fields without testing them.
std::string row(std::string_view label, std::string_view value) {
  if (value.empty()) return {};
  return fmt::format("<tr><td class=\"muted\">{}:&nbsp;</td><td>{}</td></tr>", e(label), e(value));
}

// The pane's usual look, and the message's own details below the report.
std::string page(const std::string& body, const MessageDetails& m) {
  // DetailsHtml writes a whole page: the report goes in after its <body>.
  std::string details = DetailsHtml(m);
  const std::size_t at = details.find("<body>");
  if (at == std::string::npos) return body + details;
  // The 6 is the length of "<body>", which puts the report just after the tag and keeps the page's
  // head in force for it.
  return details.insert(at + 6, body + "<hr>");
}

}  // namespace

// The first type must match exactly; the second is a prefix test, since rfind from position 0 can
// match only at the start.
bool IsReportMessage(std::string_view type) {
  return type == "ERORI FACTURA" || type.rfind("MESAJ CUMPARATOR", 0) == 0;
}

std::string ReportTitle(const invoice::SpvReport& rep, const MessageDetails& m) {
  // Without an upload id in the report, the title falls back to the message's own ID.
  const std::string& id = rep.uploadId.empty() ? m.message.ID : rep.uploadId;
  return fmt::format(fmt::runtime(rep.kind == invoice::SpvReport::Kind::Errors ? r::kWindowErrors
                                                                               : r::kWindowBuyer),
                     id);
}

std::string ReportHtml(const invoice::SpvReport& rep, const MessageDetails& m) {
  std::string out;
  if (rep.kind == invoice::SpvReport::Kind::Errors) {
    out += fmt::format("<h2>{}</h2>", e(r::kErrorsTitle));
    out += "<table cellspacing=\"0\" cellpadding=\"2\">" + row(r::kUploadId, rep.uploadId) +
           row(r::kSellerCif, rep.sellerCif) +
           row(r::kErrorCount, invoice::FormatDecimal(std::to_string(rep.errorCount))) +
           "</table>";
    if (rep.errors.empty()) {
      out += fmt::format("<p>{}</p>", e(r::kNoErrors));
    } else {
      out += fmt::format("<p><b>{}</b></p>", e(r::kErrorsLead));
      // The stated count can exceed the errors listed: with 3 listed and a count of 12, this
      // paragraph gives both numbers.
      if (rep.errors.size() < rep.errorCount) {
        out += "<p><b>" +
               e(fmt::format(fmt::runtime(r::kMoreErrors), rep.errors.size(),
                             invoice::FormatDecimal(std::to_string(rep.errorCount)))) +
               "</b></p>";
      }
      out += "<ol>";
      for (const std::string& err : rep.errors) out += "<li>" + e(err) + "</li>";
      out += "</ol>";
    }
  } else {
    out += fmt::format("<h2>{}</h2>", e(r::kBuyerTitle));
    out += "<table cellspacing=\"0\" cellpadding=\"2\">" + row(r::kBuyerAbout, rep.uploadId) +
           "</table>";
    if (rep.message.empty()) {
      out += fmt::format("<p>{}</p>", e(r::kNoMessage));
    } else {
      std::string text = e(rep.message);
      // Escaping comes first, or the inserted tags would be escaped too. Stepping by 4 passes over
      // "<br>": in "a\nb" the break goes in at 1 and the search resumes at 5, on the "b".
      for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 4) {
        text.replace(at, 1, "<br>");
      }
      out += "<p>" + text + "</p>";
    }
  }
  return page(out, m);
}

}  // namespace kelvarin::app
