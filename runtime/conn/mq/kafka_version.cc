/*
 * Judges a version by its shape alone: the pieces between dots are checked for digits and counted,
 * never converted, so "2.01.0" passes and comes back unchanged.
 */
#include "runtime/conn/mq/kafka_version.h"

#include <vector>

namespace mq {

namespace {

// Splits at dots; false when a piece is empty or not all digits.
bool SplitNumbers(std::string_view text, std::vector<std::string_view>& out) {
  while (true) {
    size_t dot = text.find('.');
    // With no dot left, substr takes the whole rest; after a trailing dot, as in "2.1.", that rest
    // is empty and fails.
    std::string_view piece = text.substr(0, dot);
    if (piece.empty() || piece.find_first_not_of("0123456789") != std::string_view::npos) return false;
    out.push_back(piece);
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

base::Result<std::string> ParseKafkaVersion(std::string_view text) {
  if (text.empty()) return std::string(kDefaultKafkaVersion);
  std::vector<std::string_view> numbers;
  bool ok = SplitNumbers(text, numbers);
  if (ok) {
    // A successful split pushed at least one piece, so front() is valid.
    bool legacy = numbers.front() == "0";
    ok = numbers.size() == (legacy ? 4u : 3u);
  }
  if (!ok) {
    base::Status cause = base::Errorf("invalid version `{}`", text);
    return base::Wrapf(cause, "解析kafka的version错误:{}", cause.message());
  }
  return std::string(text);
}

}  // namespace mq
