#include "wj_diag/report.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "total_order.hpp"
#include "wj_diag/json_form.hpp"

namespace wj_diag {

tl::expected<Value, std::string> to_value(const DiagReport& report) {
  return form::to_value(report);
}
tl::expected<std::string, std::string> to_pretty(const DiagReport& report) {
  return form::to_pretty(report);
}
tl::expected<DiagReport, std::string> from_value(const Value& value) {
  return form::from_value<DiagReport>(value);
}

std::string DiagReport::to_json() const {
  auto text = to_pretty(*this);
  if (text) return std::move(*text);
  // The error text is escaped like any other string, so the file stays valid JSON.
  std::string out = "{\"error\": ";
  wj_proto::json::append_string(out, "отчёт не сериализуется: " + text.error());
  out += '}';
  return out;
}

void RenderInfo::set_intervals(std::span<const double> intervals) {
  if (intervals.empty()) {
    frames = 0;
    p50_ms = p95_ms = p99_ms = max_ms = std::nullopt;
    return;
  }
  std::vector<double> sorted(intervals.begin(), intervals.end());
  std::stable_sort(sorted.begin(), sorted.end(), total_order_less);
  const std::size_t n = sorted.size();
  frames = n;
  const auto at = [&](double q) {
    // Nearest index, halves up: with four intervals the median is the third smallest.
    const auto index = static_cast<std::size_t>(std::floor(static_cast<double>(n - 1) * q + 0.5));
    return sorted[std::min(index, n - 1)];
  };
  p50_ms = at(0.5);
  p95_ms = at(0.95);
  p99_ms = at(0.99);
  max_ms = sorted.back();
}

}  // namespace wj_diag
