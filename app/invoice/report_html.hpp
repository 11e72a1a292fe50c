// SPV's own reports as the invoice pane shows and prints them: a rejected
// upload's list of errors, or a buyer's message, above the message's own
// details. Qt-free, as invoice_html.hpp.
#pragma once

#include <string>

#include "app/invoice/invoice_html.hpp"
#include "invoice/spv_report.hpp"

namespace kelvarin::app {

std::string ReportHtml(const invoice::SpvReport& r, const MessageDetails& m);

// "Erori factură …" or "Mesaj cumpărător …": the pane's window title.
std::string ReportTitle(const invoice::SpvReport& r, const MessageDetails& m);

// Whether a message's type says SPV wrote a report into it rather than an
// invoice ("ERORI FACTURA", "MESAJ CUMPARATOR …").
bool IsReportMessage(std::string_view type);

}  // namespace kelvarin::app
