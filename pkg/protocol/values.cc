#include "pkg/protocol/values.h"

#include <algorithm>
#include <ctime>

#include "pkg/base/gbk.h"
#include "pkg/base/hex.h"
#include "pkg/base/timefmt.h"

namespace protocol {
namespace {

using std::chrono::seconds;

// Frames arrive many times a second and the C library's local-time conversion is slow (it takes a lock
// and may stat the zone file), so each thread keeps: the year-range of "now" with its century, and the
// local start of recently converted minutes in a small direct-mapped table (a frame's objects often carry
// stamps from different minutes). Entries are dropped when the zone changes (base::SetTimeZone).
struct TimeCache {
  static constexpr size_t kSlots = 64;
  uint64_t zone = 0;                   // the zone generation the entries below were made in
  int64_t year_from = 1, year_to = 0;  // [from, to) in Unix seconds, empty at first
  int century = 0;
  int64_t keys[kSlots];                // packed local minute, or -1
  base::Time starts[kSlots];
  TimeCache() { std::fill(std::begin(keys), std::end(keys), -1); }
};

int CenturyOf(base::Time now, TimeCache& c) {
  int64_t s = std::chrono::floor<seconds>(now.time_since_epoch()).count();
  if (s < c.year_from || s >= c.year_to) {
    base::CivilTime civil = base::ToLocalCivil(now);
    c.century = civil.year / 100 * 100;
    auto from = base::MakeLocalTime({civil.year, 1, 1, 0, 0, 0});
    auto to = base::MakeLocalTime({civil.year + 1, 1, 1, 0, 0, 0});
    c.year_from = std::chrono::floor<seconds>(from.time_since_epoch()).count();
    c.year_to = std::chrono::floor<seconds>(to.time_since_epoch()).count();
  }
  return c.century;
}

}  // namespace

base::Time DecodeTime(std::span<const uint8_t> b, const base::Clock& clock) {
  thread_local TimeCache cache;
  if (const uint64_t zone = base::TimeZoneGeneration(); cache.zone != zone) {
    cache = TimeCache();
    cache.zone = zone;
  }
  int year = CenturyOf(clock.Now(), cache) + b[5];
  int month = b[4], day = b[3], hour = b[2], minute = b[1], second = b[0];
  // Fields inside their plain ranges map to "start of that local minute + seconds". Anything else goes
  // through the C library's normalisation unchanged.
  if (month >= 1 && month <= 12 && day >= 1 && day <= base::DaysInMonth(year, month) && hour <= 23 &&
      minute <= 59 && second <= 59) {
    const int64_t key = (((int64_t{year} * 13 + month) * 32 + day) * 24 + hour) * 60 + minute;
    const size_t slot = static_cast<size_t>(key) % TimeCache::kSlots;
    if (cache.keys[slot] != key) {
      cache.starts[slot] = base::MakeLocalTime({year, month, day, hour, minute, 0});
      cache.keys[slot] = key;
    }
    return cache.starts[slot] + seconds(second);
  }
  return base::MakeLocalTime({year, month, day, hour, minute, second});
}

void EncodeTime(base::Time t, std::span<uint8_t, kTimeStampSize> out) {
  base::CivilTime c = base::ToLocalCivil(t);
  out[0] = static_cast<uint8_t>(c.second);
  out[1] = static_cast<uint8_t>(c.minute);
  out[2] = static_cast<uint8_t>(c.hour);
  out[3] = static_cast<uint8_t>(c.day);
  out[4] = static_cast<uint8_t>(c.month);
  out[5] = static_cast<uint8_t>(c.year % 100);
}

base::Result<std::string> ReadGBKString(std::span<const uint8_t> b) {
  auto r = base::DecodeGBK(b);
  if (!r) return base::Wrapf(r.error(), "解析 GBK 字符串失败, {}", r.error());
  return std::move(r).value();
}

std::string NewComponentAddressString(std::span<const uint8_t> b) {
  return base::HexEncode(b.first(4));
}

}  // namespace protocol
