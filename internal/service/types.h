// The device registry: the configured devices of the running driver instance, by id and by address,
// each with its tags filed under their tag keys. Built once per start request, then only read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/model/model.h"
#include "pkg/base/context.h"
#include "pkg/protocol/data_unit.h"
#include "runtime/logger/level.h"

namespace service {

namespace detail {
// Hashing that lets the maps be searched with a string_view (no key copies on lookups).
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <typename V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
}  // namespace detail

// What the registry said while it was built, beside logging it: the level and the exact message of
// each log line, and which device (and tag) it concerns. Tools show these; the driver only logs.
struct Rejection {
  logger::Severity Level = logger::Severity::kError;
  std::string ModelId;
  std::string DeviceId;
  std::optional<std::string> TagId;  // the rejected tag's id; none when the whole device is refused
  std::string Message;
};
using Rejections = std::vector<Rejection>;

// A device's tags filed under their keys. A table's tags are filed once, in a table shared by every
// device that takes them unchanged; a device with tags of its own gets a table that holds only where its
// tags differ from the table's (a key it files anew, files with another tag, or no longer files) and
// looks every other key up in the table's. Immutable once built; shared through shared_ptr<const>.
class TagTable {
 public:
  using Filed = detail::TextMap<const model::Tag*>;

  // Iterates the filed tags, each once, as (key, tag) pairs; the references live as long as the table.
  class const_iterator {
   public:
    using value_type = std::pair<const std::string&, const model::Tag&>;
    using difference_type = std::ptrdiff_t;

    const_iterator() = default;
    value_type operator*() const { return {it_->first, *it_->second}; }
    const_iterator& operator++() {
      ++it_;
      settle();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator& o) const { return inBase_ == o.inBase_ && it_ == o.it_; }

   private:
    friend class TagTable;
    const_iterator(const TagTable* table, bool inBase, Filed::const_iterator it)
        : table_(table), inBase_(inBase), it_(it) {}
    void settle();  // moves on to the next entry in effect

    const TagTable* table_ = nullptr;
    bool inBase_ = false;  // walking the shared table's entries (after this table's own)
    Filed::const_iterator it_;
  };

  // The tag filed under `key`, or nullptr.
  const model::Tag* find(std::string_view key) const;
  // False when no key of this table with `segments` path segments ends in the segment `name` (the text
  // after a key's last '/', or the whole key): then no such key built from it is filed, and an entry's many
  // values that no tag of its kind names are passed over without building their keys. A name holding '/'
  // may be filed under any key.
  bool mayFile(std::string_view name, size_t segments) const;
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const;
  const_iterator end() const;

 private:
  friend class TagTableBuilder;

  std::shared_ptr<const TagTable> base_;  // the table's shared tags this one differs from; none for a table's own
  std::vector<model::Tag> held_;          // the tags this table owns; filed_ points into it (or into base_'s)
  Filed filed_;  // every key, or with a base_ only the keys that differ from it (nullptr: not filed here)
  // The keys filed here as (number of segments, last segment), sorted, each once.
  std::vector<std::pair<size_t, std::string>> names_;
  // One bit (NameBit) for each of names_ and of the base's: a name whose bit is clear is in neither, which
  // passes most of an entry's values over without a search.
  uint64_t nameBits_ = 0;
  size_t size_ = 0;
};

// One registered device. Copies share the tag table.
struct BuiltinDevice {
  std::string TableId;                       // the model the device belongs to
  std::string ID;
  std::string DeviceAddress;                 // twelve upper-case hex digits
  std::array<uint8_t, 6> DeviceAddressBytes{};  // the target address of command frames
  protocol::SystemType SystemType{};         // from the device settings, low 8 bits; not used
  int64_t SystemAddress = 0;                 // from the device settings; not used
  std::shared_ptr<const TagTable> Tags;

  // The tag filed under `key`, or nullptr. The pointer lives as long as any copy of this device.
  const model::Tag* GetTag(std::string_view key) const;
  // The tag of facility system data: key "systemType/systemAddress/fieldName".
  const model::Tag* GetSystemTag(int64_t systemType, int64_t systemAddress, std::string_view fieldName) const;
  // The tag of component data: key "systemType/systemAddress/componentType/COMPONENTADDRESS/fieldName",
  // the component address compared in upper case.
  const model::Tag* GetComponentTag(int64_t systemType, int64_t systemAddress, int64_t componentType,
                                    std::string_view componentAddress, std::string_view fieldName) const;
};

// The decimal places a tag may round to, either way: far beyond any measurement, and near enough that
// no rounding can push a value's exponent out of reach of the arithmetic that follows.
inline constexpr int32_t kMaxFixed = 64;

// Builds the registered form of an effective device (see model::mergeConfig). Logs through the default
// logger with `ctx`, and appends the same messages to `rejections` when given:
//   warning "解析设备 '%s' 的设备地址失败, %s"            the address is invalid (nothing returned)
//   error   "解析设备 '%s' 的数据点 '%s' 失败, %s"        one tag has no key, or its `fixed` lies outside
//                                                       ±kMaxFixed (the tag is skipped)
//   error   "解析设备 '%s' 的数据点, 所有数据点都解析失败"  no tag has a key (nothing returned)
// A later tag with the same key replaces the earlier one.
std::optional<BuiltinDevice> NewBuiltinDevice(const base::Context& ctx, const model::Device& device,
                                              Rejections* rejections = nullptr);

class BuiltinDevices {
 public:
  BuiltinDevices();

  // Registers an effective device. A device that NewBuiltinDevice refuses, or whose address another
  // device already holds, is not registered; the latter is logged as the error
  // "添加设备: 设备表=%s,设备=%s,设备地址=%s. 地址已被设备表 '%s' 的设备 '%s' 使用, 忽略该设备".
  // A device whose id is registered already replaces the earlier record (its address stays mapped).
  // Not thread-safe: only while the registry is built.
  void AddDevice(const base::Context& ctx, const model::Device& device, Rejections* rejections = nullptr);

  // Registers the effective devices of `m` in order, exactly as AddDevice would register each device of
  // model::mergeConfig(m), with the same log lines and rejections; but the model's tags are read and filed
  // once and shared by its devices, and a device with tags of its own keeps only where they differ.
  void AddModel(const base::Context& ctx, const model::Model& m, Rejections* rejections = nullptr);

  // The device with this id, or nullptr. Pointers live as long as the registry, once it is built.
  const BuiltinDevice* GetDevice(std::string_view id) const;
  // The device with this address (twelve hex digits, either case), or nullptr.
  const BuiltinDevice* GetDeviceByAddress(std::string_view address) const;
  size_t size() const { return devices_.size(); }
  // Every registered device once, in the order first registered.
  std::span<const BuiltinDevice> all() const { return devices_; }

 private:
  // Registers a built device unless its address is held (logged and collected as AddDevice says).
  void add(const base::Context& ctx, BuiltinDevice d, Rejections* rejections);
  const BuiltinDevice* findAddress(uint64_t address) const;

  // The records, and two open-addressing indexes over them (slot values are positions + 1, 0 is free):
  // ids into devices_, and addresses (48 bits) into addresses_, whose entries name the device they map to.
  struct Address {
    uint64_t address;
    uint32_t device;
  };
  std::vector<BuiltinDevice> devices_;
  std::vector<Address> addresses_;
  std::vector<uint32_t> byId_;
  std::vector<uint32_t> byAddress_;
};

// Twelve hex digits of either case as one number, the first byte in the high bits (48 bits), or nothing:
// the key under which the registry files an address.
std::optional<uint64_t> AddressKey(std::string_view text);

// An empty registry, to be filled with AddDevice and then shared read-only.
std::shared_ptr<BuiltinDevices> NewBuiltinDevices();

// The registry of a driver instance's models: each model's effective devices (model::mergeConfig)
// added in model order (AddModel). Rejections are logged with `ctx` and appended to `rejections` when given.
std::shared_ptr<const BuiltinDevices> BuildDevices(const base::Context& ctx, const std::vector<model::Model>& models,
                                                   Rejections* rejections = nullptr);

}  // namespace service
