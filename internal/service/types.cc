#include "internal/service/types.h"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include <fmt/format.h>

#include "internal/model/text.h"
#include "pkg/base/ascii.h"
#include "pkg/base/hex.h"
#include "runtime/logger/logger.h"

namespace service {
namespace {

// A tag table's bit for a key's last segment (TagTable::nameBits_): from the key's number of segments and the
// segment's length and first and last bytes.
uint64_t NameBit(std::string_view name, size_t segments) {
  unsigned mix = static_cast<unsigned>(segments) * 13;
  if (!name.empty()) {
    mix += static_cast<unsigned>(name.size()) * 7 + static_cast<unsigned char>(name.front()) * 3 +
           static_cast<unsigned char>(name.back());
  }
  return uint64_t{1} << (mix & 63);
}

// Logs one rejection through the default logger and hands it to the collector.
void reject(const base::Context& ctx, Rejections* rejections, Rejection r) {
  logger::Logger log = logger::Default();
  if (r.Level == logger::Severity::kWarn) {
    log.WarnContext(ctx, "{}", r.Message);
  } else {
    log.ErrorContext(ctx, "{}", r.Message);
  }
  if (rejections != nullptr) rejections->push_back(std::move(r));
}


// A tag as the registry reads it: the key it is filed under, or what keeps it out.
struct Checked {
  std::string key;      // when ok
  std::string problem;  // when not ok: the end of the rejection message
  bool ok = false;
};

Checked Check(const model::Tag& tag) {
  auto [key, filed] = tag.TagId();
  if (!filed) return {"", std::move(key), false};
  if (const std::optional<int32_t>& fixed = tag.Tag.Fixed; fixed && (*fixed < -kMaxFixed || *fixed > kMaxFixed)) {
    return {"", fmt::format("小数位数 fixed={} 超出范围 [-{}, {}]", *fixed, kMaxFixed, kMaxFixed), false};
  }
  return {std::move(key), "", true};
}

void RejectTag(const base::Context& ctx, Rejections* rejections, const std::string& modelId,
               const std::string& deviceId, const model::Tag& tag, const std::string& problem) {
  reject(ctx, rejections,
         {logger::Severity::kError, modelId, deviceId, tag.Tag.ID,
          fmt::format("解析设备 '{}' 的数据点 '{}' 失败, {}", deviceId, tag.Tag.ID, problem)});
}

void RejectAllTags(const base::Context& ctx, Rejections* rejections, const std::string& modelId,
                   const std::string& deviceId) {
  reject(ctx, rejections,
         {logger::Severity::kError, modelId, deviceId, std::nullopt,
          fmt::format("解析设备 '{}' 的数据点, 所有数据点都解析失败", deviceId)});
}

// The registered form of a device without its tags, or nothing when its address is invalid (logged).
std::optional<BuiltinDevice> DeviceOf(const base::Context& ctx, Rejections* rejections, const std::string& modelId,
                                      const std::string& deviceId, const model::DeviceSettings& settings) {
  auto [address, ok] = settings.GetDeviceAddress(deviceId);
  if (!ok) {
    reject(ctx, rejections,
           {logger::Severity::kWarn, modelId, deviceId, std::nullopt,
            fmt::format("解析设备 '{}' 的设备地址失败, {}", deviceId, address)});
    return std::nullopt;
  }
  BuiltinDevice d;
  d.TableId = modelId;
  d.ID = deviceId;
  d.DeviceAddress = std::move(address);
  // A canonical address is twelve hex digits: decoding cannot fail.
  (void)base::HexDecodeInto(d.DeviceAddress, d.DeviceAddressBytes);
  d.SystemType = static_cast<protocol::SystemType>(static_cast<uint8_t>(settings.SystemType));
  d.SystemAddress = settings.SystemAddress;
  return d;
}

// Six address bytes as one number, the key of the address index.
uint64_t AddressKey(const std::array<uint8_t, 6>& bytes) {
  uint64_t key = 0;
  for (uint8_t b : bytes) key = key << 8 | b;
  return key;
}

size_t AddressHash(uint64_t key) { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> 16); }

// Open addressing with linear probing over slots holding positions + 1 (0 is free); the table size is a
// power of two, kept at least twice the entries.
template <typename Matches>
std::optional<uint32_t> Probe(const std::vector<uint32_t>& slots, size_t hash, Matches matches) {
  if (slots.empty()) return std::nullopt;
  const size_t mask = slots.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    if (slots[i] == 0) return std::nullopt;
    if (matches(slots[i] - 1)) return slots[i] - 1;
  }
}

void Place(std::vector<uint32_t>& slots, size_t hash, uint32_t position) {
  const size_t mask = slots.size() - 1;
  size_t i = hash & mask;
  while (slots[i] != 0) i = (i + 1) & mask;
  slots[i] = position + 1;
}

// Adds `position` (the last of `count` entries) to the slots, growing them first when needed.
template <typename HashOf>
void Insert(std::vector<uint32_t>& slots, size_t count, uint32_t position, HashOf hashOf) {
  if (count * 2 > slots.size()) {
    size_t size = std::max<size_t>(64, slots.size());
    while (count * 2 > size) size *= 2;
    std::vector<uint32_t> grown(size, 0);
    for (uint32_t s : slots) {
      if (s != 0) Place(grown, hashOf(s - 1), s - 1);
    }
    slots = std::move(grown);
  }
  Place(slots, hashOf(position), position);
}

}  // namespace

std::optional<uint64_t> AddressKey(std::string_view text) {
  if (text.size() != 12) return std::nullopt;
  uint64_t key = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    key = key << 4 | static_cast<uint64_t>(digit);
  }
  return key;
}

// Builds tag tables; the only code that sees their insides.
class TagTableBuilder {
 public:
  // A table of its own over `tags`: the tags at `use` (every one when null) that are ok are filed in that
  // order under their keys, a later one replacing an earlier one. With `keepAll` the table holds every one
  // of `tags` (tables shared by a model's devices, whose overlays may file any of them), else only the
  // filed ones.
  static std::shared_ptr<TagTable> Own(const std::vector<model::Tag>& tags, const std::vector<Checked>& checked,
                                       const std::vector<uint32_t>* use, bool keepAll) {
    detail::TextMap<uint32_t> last;
    last.reserve(use ? use->size() : tags.size());
    auto file = [&](uint32_t i) {
      if (checked[i].ok) last.insert_or_assign(checked[i].key, i);
    };
    if (use) {
      for (uint32_t i : *use) file(i);
    } else {
      for (uint32_t i = 0; i < tags.size(); ++i) file(i);
    }
    auto t = std::make_shared<TagTable>();
    t->filed_.reserve(last.size());
    if (keepAll) {
      t->held_ = tags;
      for (auto& [key, i] : last) t->filed_.emplace(key, &t->held_[i]);
    } else {
      t->held_.reserve(last.size());
      for (auto& [key, i] : last) {
        t->held_.push_back(tags[i]);
        t->filed_.emplace(key, &t->held_.back());
      }
    }
    t->size_ = t->filed_.size();
    FileNames(*t);
    return t;
  }

  // Fills names_ from the keys filed in `t` itself (with a tag; a key hidden from the base files nothing),
  // and nameBits_ from them and the base's (set before).
  static void FileNames(TagTable& t) {
    for (const auto& [key, tag] : t.filed_) {
      if (tag == nullptr) continue;
      const size_t slash = key.rfind('/');
      const size_t segments = static_cast<size_t>(std::count(key.begin(), key.end(), '/')) + 1;
      t.names_.emplace_back(segments, slash == std::string::npos ? key : key.substr(slash + 1));
    }
    std::sort(t.names_.begin(), t.names_.end());
    t.names_.erase(std::unique(t.names_.begin(), t.names_.end()), t.names_.end());
    t.names_.shrink_to_fit();
    t.nameBits_ = t.base_ ? t.base_->nameBits_ : 0;
    for (const auto& [segments, name] : t.names_) t.nameBits_ |= NameBit(name, segments);
  }

  // The shared table and its tags' keys, by position in the model's tags.
  static const model::Tag& Held(const TagTable& shared, uint32_t i) { return shared.held_[i]; }
  static const model::Tag* FiledHere(const TagTable& t, std::string_view key) {
    auto it = t.filed_.find(key);
    return it == t.filed_.end() ? nullptr : it->second;
  }

  // A table over `shared` for a device whose own tags are `own` and whose effective tags are `own` followed
  // by the shared tags at `modelPart` (positions in order): each key is filed with the last ok tag of that
  // sequence. Only the keys where that differs from `shared` are kept; `candidates` are the keys that may
  // differ (those of the own tags and of the shared tags left out), and `lastInModelPart(key)` is the last
  // shared tag in the model part filed under the key, or nullptr. Returns `shared` itself when nothing differs.
  template <typename LastInModelPart>
  static std::shared_ptr<const TagTable> Overlay(const std::shared_ptr<const TagTable>& shared,
                                                 const std::vector<model::Tag>& own,
                                                 const std::vector<Checked>& ownChecked,
                                                 const std::vector<std::string_view>& candidates,
                                                 LastInModelPart lastInModelPart) {
    detail::TextMap<uint32_t> ownLast;
    for (uint32_t i = 0; i < own.size(); ++i) {
      if (ownChecked[i].ok) ownLast.insert_or_assign(ownChecked[i].key, i);
    }
    struct Change {
      std::string_view key;
      const model::Tag* shared;  // when the own tag does not win
      std::optional<uint32_t> own;
    };
    std::vector<Change> changes;
    size_t ownWinners = 0;
    detail::TextMap<bool> seen;
    for (std::string_view key : candidates) {
      if (!seen.emplace(std::string(key), true).second) continue;
      const model::Tag* inModel = lastInModelPart(key);
      const model::Tag* before = FiledHere(*shared, key);
      if (inModel == nullptr) {
        if (auto o = ownLast.find(key); o != ownLast.end()) {
          changes.push_back({key, nullptr, o->second});
          ++ownWinners;
          continue;
        }
      }
      if (inModel != before) changes.push_back({key, inModel, std::nullopt});
    }
    if (changes.empty()) return shared;

    auto t = std::make_shared<TagTable>();
    t->base_ = shared;
    t->held_.reserve(ownWinners);
    t->filed_.reserve(changes.size());
    t->size_ = shared->size_;
    for (const Change& c : changes) {
      const model::Tag* now = c.shared;
      if (c.own) {
        t->held_.push_back(own[*c.own]);
        now = &t->held_.back();
      }
      const bool wasFiled = FiledHere(*shared, c.key) != nullptr;
      if (now != nullptr && !wasFiled) ++t->size_;
      if (now == nullptr && wasFiled) --t->size_;
      t->filed_.emplace(std::string(c.key), now);
    }
    FileNames(*t);
    return t;
  }
};

const model::Tag* TagTable::find(std::string_view key) const {
  if (auto it = filed_.find(key); it != filed_.end()) return it->second;
  return base_ ? base_->find(key) : nullptr;
}

bool TagTable::mayFile(std::string_view name, size_t segments) const {
  if (name.find('/') != std::string_view::npos) return true;      // not one segment: only a lookup can tell
  if ((nameBits_ & NameBit(name, segments)) == 0) return false;  // none here or in the base has its bit
  const auto before = [](const std::pair<size_t, std::string>& filed, const std::pair<size_t, std::string_view>& v) {
    return filed.first != v.first ? filed.first < v.first : std::string_view(filed.second) < v.second;
  };
  const std::pair<size_t, std::string_view> wanted{segments, name};
  const auto it = std::lower_bound(names_.begin(), names_.end(), wanted, before);
  if (it != names_.end() && it->first == segments && it->second == name) return true;
  return base_ && base_->mayFile(name, segments);
}

TagTable::const_iterator TagTable::begin() const {
  const_iterator it(this, false, filed_.begin());
  it.settle();
  return it;
}

TagTable::const_iterator TagTable::end() const {
  return base_ ? const_iterator(this, true, base_->filed_.end()) : const_iterator(this, false, filed_.end());
}

void TagTable::const_iterator::settle() {
  if (!inBase_) {
    while (it_ != table_->filed_.end() && it_->second == nullptr) ++it_;
    if (it_ != table_->filed_.end() || !table_->base_) return;
    inBase_ = true;
    it_ = table_->base_->filed_.begin();
  }
  // The shared table's entries, but for the keys this table files (or hides) itself.
  while (it_ != table_->base_->filed_.end() && table_->filed_.contains(it_->first)) ++it_;
}

const model::Tag* BuiltinDevice::GetTag(std::string_view key) const { return Tags ? Tags->find(key) : nullptr; }

namespace {

// A tag key built in place: every value of every frame looks one up, so it is written with to_chars
// into inline storage rather than through a formatting call.
void AppendInt(fmt::memory_buffer& key, int64_t v) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  key.append(digits, end);
}

}  // namespace

const model::Tag* BuiltinDevice::GetSystemTag(int64_t systemType, int64_t systemAddress,
                                              std::string_view fieldName) const {
  if (!Tags || !Tags->mayFile(fieldName, 3)) return nullptr;  // "type/address/name"
  fmt::memory_buffer key;
  AppendInt(key, systemType);
  key.push_back('/');
  AppendInt(key, systemAddress);
  key.push_back('/');
  key.append(fieldName);
  return GetTag(std::string_view(key.data(), key.size()));
}

const model::Tag* BuiltinDevice::GetComponentTag(int64_t systemType, int64_t systemAddress, int64_t componentType,
                                                 std::string_view componentAddress,
                                                 std::string_view fieldName) const {
  // "type/address/component type/component address/name"; an address holding '/' adds segments.
  const size_t segments = 5 + static_cast<size_t>(std::count(componentAddress.begin(), componentAddress.end(), '/'));
  if (!Tags || !Tags->mayFile(fieldName, segments)) return nullptr;
  fmt::memory_buffer key;
  AppendInt(key, systemType);
  key.push_back('/');
  AppendInt(key, systemAddress);
  key.push_back('/');
  AppendInt(key, componentType);
  key.push_back('/');
  for (char c : componentAddress) key.push_back(base::UpperASCII(c));
  key.push_back('/');
  key.append(fieldName);
  return GetTag(std::string_view(key.data(), key.size()));
}

std::optional<BuiltinDevice> NewBuiltinDevice(const base::Context& ctx, const model::Device& device,
                                              Rejections* rejections) {
  std::optional<BuiltinDevice> d = DeviceOf(ctx, rejections, device.ModelId, device.Id, device.Config.Settings);
  if (!d) return std::nullopt;
  const std::vector<model::Tag>& tags = device.Config.Tags;
  std::vector<Checked> checked;
  checked.reserve(tags.size());
  for (const model::Tag& tag : tags) {
    checked.push_back(Check(tag));
    if (!checked.back().ok) RejectTag(ctx, rejections, device.ModelId, device.Id, tag, checked.back().problem);
  }
  std::shared_ptr<const TagTable> table = TagTableBuilder::Own(tags, checked, nullptr, false);
  if (table->empty()) {
    RejectAllTags(ctx, rejections, device.ModelId, device.Id);
    return std::nullopt;
  }
  d->Tags = std::move(table);
  return d;
}

BuiltinDevices::BuiltinDevices() = default;

void BuiltinDevices::AddDevice(const base::Context& ctx, const model::Device& device, Rejections* rejections) {
  std::optional<BuiltinDevice> d = NewBuiltinDevice(ctx, device, rejections);
  if (d) add(ctx, *std::move(d), rejections);
}

namespace {

// A model's tags read once for all its devices (see model::mergeConfig for what each device takes).
class ModelTags {
 public:
  explicit ModelTags(const model::Model& m) : tags_(m.Config.Tags) {
    checked_.reserve(tags_.size());
    std::unordered_set<std::string_view> ids;
    for (uint32_t i = 0; i < tags_.size(); ++i) {
      checked_.push_back(Check(tags_[i]));
      if (!checked_.back().ok) invalid_.push_back(i);
      if (ids.insert(tags_[i].Tag.ID).second) firsts_.push_back(i);
    }
  }

  const std::vector<model::Tag>& tags() const { return tags_; }
  const Checked& checked(uint32_t i) const { return checked_[i]; }
  // The positions of the tags not filed, in order.
  const std::vector<uint32_t>& invalid() const { return invalid_; }
  // The positions of the first tag of each id, in order: what a device with tags of its own may take.
  const std::vector<uint32_t>& firsts() const { return firsts_; }

  // Every tag filed: the table of the devices without tags of their own.
  const std::shared_ptr<const TagTable>& all() {
    if (!all_) all_ = TagTableBuilder::Own(tags_, checked_, nullptr, true);
    return all_;
  }
  // The first tag of each id filed: the table that devices with tags of their own differ from.
  const std::shared_ptr<const TagTable>& distinct() {
    if (!distinct_) distinct_ = firsts_.size() == tags_.size() ? all() : TagTableBuilder::Own(tags_, checked_, &firsts_, true);
    return distinct_;
  }
  // The positions of the filed first tags of each id under `key`, in order.
  const std::vector<uint32_t>* firstsUnder(std::string_view key) {
    if (!byKeyBuilt_) {
      for (uint32_t i : firsts_) {
        if (checked_[i].ok) byKey_[checked_[i].key].push_back(i);
      }
      byKeyBuilt_ = true;
    }
    auto it = byKey_.find(key);
    return it == byKey_.end() ? nullptr : &it->second;
  }

 private:
  const std::vector<model::Tag>& tags_;
  std::vector<Checked> checked_;
  std::vector<uint32_t> invalid_;
  std::vector<uint32_t> firsts_;
  std::shared_ptr<const TagTable> all_;
  std::shared_ptr<const TagTable> distinct_;
  detail::TextMap<std::vector<uint32_t>> byKey_;
  bool byKeyBuilt_ = false;
};

// The tags of a device of `model`, as NewBuiltinDevice would file those of its effective configuration,
// rejections included; nullptr when none is filed (the device is then refused, logged here).
std::shared_ptr<const TagTable> DeviceTags(const base::Context& ctx, Rejections* rejections, ModelTags& model,
                                           const std::string& modelId, const model::Device& device) {
  const std::vector<model::Tag>& own = device.Config.Tags;
  if (own.empty()) {
    for (uint32_t i : model.invalid()) RejectTag(ctx, rejections, modelId, device.Id, model.tags()[i], model.checked(i).problem);
    if (model.all()->empty()) {
      RejectAllTags(ctx, rejections, modelId, device.Id);
      return nullptr;
    }
    return model.all();
  }

  // Own tags first, then the first model tag of each id the device does not configure itself.
  std::unordered_set<std::string_view> ownIds;
  std::vector<Checked> ownChecked;
  ownChecked.reserve(own.size());
  std::vector<std::string_view> candidates;
  for (const model::Tag& tag : own) {
    ownIds.insert(tag.Tag.ID);
    ownChecked.push_back(Check(tag));
    if (!ownChecked.back().ok) {
      RejectTag(ctx, rejections, modelId, device.Id, tag, ownChecked.back().problem);
    } else {
      candidates.push_back(ownChecked.back().key);
    }
  }
  for (uint32_t i : model.firsts()) {
    const model::Tag& tag = model.tags()[i];
    const bool leftOut = ownIds.contains(tag.Tag.ID);
    if (!model.checked(i).ok) {
      if (!leftOut) RejectTag(ctx, rejections, modelId, device.Id, tag, model.checked(i).problem);
    } else if (leftOut) {
      candidates.push_back(model.checked(i).key);
    }
  }
  const std::shared_ptr<const TagTable>& shared = model.distinct();
  std::shared_ptr<const TagTable> table =
      TagTableBuilder::Overlay(shared, own, ownChecked, candidates, [&](std::string_view key) -> const model::Tag* {
        const std::vector<uint32_t>* under = model.firstsUnder(key);
        if (under == nullptr) return nullptr;
        for (auto i = under->rbegin(); i != under->rend(); ++i) {
          if (!ownIds.contains(model.tags()[*i].Tag.ID)) return &TagTableBuilder::Held(*shared, *i);
        }
        return nullptr;
      });
  if (table->empty()) {
    RejectAllTags(ctx, rejections, modelId, device.Id);
    return nullptr;
  }
  return table;
}

}  // namespace

void BuiltinDevices::AddModel(const base::Context& ctx, const model::Model& m, Rejections* rejections) {
  ModelTags tags(m);
  devices_.reserve(devices_.size() + m.Devices.size());
  addresses_.reserve(addresses_.size() + m.Devices.size());
  for (const model::Device& device : m.Devices) {
    std::optional<BuiltinDevice> d = DeviceOf(ctx, rejections, m.Id, device.Id, device.Config.Settings);
    if (!d) continue;
    d->Tags = DeviceTags(ctx, rejections, tags, m.Id, device);
    if (d->Tags) add(ctx, *std::move(d), rejections);
  }
}

void BuiltinDevices::add(const base::Context& ctx, BuiltinDevice d, Rejections* rejections) {
  const uint64_t address = AddressKey(d.DeviceAddressBytes);
  if (const BuiltinDevice* holder = findAddress(address)) {
    reject(ctx, rejections,
           {logger::Severity::kError, d.TableId, d.ID, std::nullopt,
            fmt::format("添加设备: 设备表={},设备={},设备地址={}. 地址已被设备表 '{}' 的设备 '{}' 使用, 忽略该设备",
                        d.TableId, d.ID, d.DeviceAddress, holder->TableId, holder->ID)});
    return;
  }
  const size_t idHash = std::hash<std::string_view>{}(d.ID);
  std::optional<uint32_t> at =
      Probe(byId_, idHash, [&](uint32_t p) { return devices_[p].ID == d.ID; });
  if (at) {
    devices_[*at] = std::move(d);
  } else {
    at = static_cast<uint32_t>(devices_.size());
    devices_.push_back(std::move(d));
    Insert(byId_, devices_.size(), *at,
           [this](uint32_t p) { return std::hash<std::string_view>{}(devices_[p].ID); });
  }
  addresses_.push_back({address, *at});
  Insert(byAddress_, addresses_.size(), static_cast<uint32_t>(addresses_.size() - 1),
         [this](uint32_t e) { return AddressHash(addresses_[e].address); });
}

const BuiltinDevice* BuiltinDevices::findAddress(uint64_t address) const {
  std::optional<uint32_t> e =
      Probe(byAddress_, AddressHash(address), [&](uint32_t p) { return addresses_[p].address == address; });
  return e ? &devices_[addresses_[*e].device] : nullptr;
}

const BuiltinDevice* BuiltinDevices::GetDevice(std::string_view id) const {
  std::optional<uint32_t> at =
      Probe(byId_, std::hash<std::string_view>{}(id), [&](uint32_t p) { return devices_[p].ID == id; });
  return at ? &devices_[*at] : nullptr;
}

const BuiltinDevice* BuiltinDevices::GetDeviceByAddress(std::string_view address) const {
  std::optional<uint64_t> key = AddressKey(address);
  return key ? findAddress(*key) : nullptr;
}

std::shared_ptr<BuiltinDevices> NewBuiltinDevices() { return std::make_shared<BuiltinDevices>(); }

std::shared_ptr<const BuiltinDevices> BuildDevices(const base::Context& ctx, const std::vector<model::Model>& models,
                                                   Rejections* rejections) {
  std::shared_ptr<BuiltinDevices> devices = NewBuiltinDevices();
  for (const model::Model& m : models) devices->AddModel(ctx, m, rejections);
  return devices;
}

}  // namespace service
