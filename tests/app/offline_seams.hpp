// The window's seams for the programs that show it outside the tests (the
// quit child, the screenshots): ANAF's register turned off, so nothing goes
// to it from them.
#pragma once

#include <memory>
#include <utility>

#include "agent/firms.hpp"
#include "app/window.hpp"

namespace kelvarin::app::test {

inline Seams offlineSeams() {
  Seams seams;
  agent::Firms::Options o;
  o.endpoint.url = "https://127.0.0.1:1/tva";
  seams.firms = std::make_shared<agent::Firms>(std::move(o));
  seams.firms->setEnabled(false);
  return seams;
}

}  // namespace kelvarin::app::test
