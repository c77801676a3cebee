// Hand-built frames for tests: written byte by byte, independently of the frame builder.
#pragma once

#include <cstdint>
#include <vector>

namespace protocol::testing_frames {

struct FrameSpec {
  uint16_t seq = 0;
  uint8_t major = 1;
  uint8_t sub = 0;
  std::vector<uint8_t> time = {0, 0, 12, 15, 12, 26};  // second, minute, hour, day, month, year % 100
  std::vector<uint8_t> source = {1, 2, 3, 4, 5, 6};
  std::vector<uint8_t> target = {0, 0, 0, 0, 0, 0};
  uint8_t command = 2;
  uint8_t type = 0;
  uint8_t count = 0;
  std::vector<uint8_t> data;
};

// The frame bytes with a correct checksum.
inline std::vector<uint8_t> Frame(const FrameSpec& s) {
  std::vector<uint8_t> f = {'@', '@', static_cast<uint8_t>(s.seq), static_cast<uint8_t>(s.seq >> 8),
                            s.major, s.sub};
  f.insert(f.end(), s.time.begin(), s.time.end());
  f.insert(f.end(), s.source.begin(), s.source.end());
  f.insert(f.end(), s.target.begin(), s.target.end());
  auto l = static_cast<uint16_t>(s.data.size() + 2);
  f.push_back(static_cast<uint8_t>(l));
  f.push_back(static_cast<uint8_t>(l >> 8));
  f.push_back(s.command);
  f.push_back(s.type);
  f.push_back(s.count);
  f.insert(f.end(), s.data.begin(), s.data.end());
  uint8_t sum = 0;
  for (size_t i = 2; i < f.size(); ++i) sum = static_cast<uint8_t>(sum + f[i]);
  f.push_back(sum);
  f.push_back('#');
  f.push_back('#');
  return f;
}

}  // namespace protocol::testing_frames
