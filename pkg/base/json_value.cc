/*
 * Turns JSON text into a Value tree and looks up members in it. Parse runs nlohmann's event parser
 * over the text; TreeBuilder's callbacks make a Value for each event and place it in the innermost
 * open container, which is on top of a stack. A callback that returns false stops the parse, and
 * the message left in error becomes the returned Status. The tree is handed out only when the
 * whole text has been accepted.
 */
#include "pkg/base/json_value.h"

#include <charconv>
#include <utility>

#include <nlohmann/json.hpp>

namespace base::json {

namespace {

// Builds a Value tree from nlohmann's event parser without an intermediate nlohmann document.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  Value root;
  std::string error;

  bool null() override { return Put(Value{}) != nullptr; }
  bool boolean(bool v) override {
    Value x;
    x.kind = Value::Kind::kBool;
    x.boolean = v;
    return Put(std::move(x)) != nullptr;
  }
  bool number_integer(number_integer_t v) override {
    Value x = Number(Value::NumberKind::kInt, static_cast<double>(v));
    x.i = v;
    x.text = IntText(v);
    return Put(std::move(x)) != nullptr;
  }
  bool number_unsigned(number_unsigned_t v) override {
    // nlohmann reports every non-negative integer as unsigned; keep int64 for the ones that fit.
    Value x = Number(v <= static_cast<uint64_t>(INT64_MAX) ? Value::NumberKind::kInt : Value::NumberKind::kUint,
                     static_cast<double>(v));
    // Both members are set, but number says which one to read: for 18446744073709551615 the cast
    // makes i equal to -1, and only u is right.
    x.i = static_cast<int64_t>(v);
    x.u = v;
    x.text = IntText(v);
    return Put(std::move(x)) != nullptr;
  }
  bool number_float(number_float_t v, const string_t& literal) override {
    // nlohmann's own conversion is not always the nearest double; from_chars is.
    double d = v;
    // d starts as v because from_chars leaves it unchanged when the literal is out of range.
    std::from_chars(literal.data(), literal.data() + literal.size(), d);
    Value x = Number(Value::NumberKind::kFloat, d);
    // Keeps the literal as written, so that a read error can quote 2.0 or 1e2.
    x.text = literal;
    return Put(std::move(x)) != nullptr;
  }
  bool string(string_t& v) override {
    Value x;
    x.kind = Value::Kind::kString;
    x.text = std::move(v);
    return Put(std::move(x)) != nullptr;
  }
  bool binary(binary_t&) override { return false; }  // not produced by the JSON text parser
  bool start_object(std::size_t) override { return Open(Value::Kind::kObject); }
  bool key(string_t& k) override {
    Value* obj = stack_.back();
    // Adds the member with a null value, which the next Put replaces. A repeated key adds another
    // member, so duplicates stay in the tree in document order.
    obj->members.push_back(Value::Member{std::move(k), Value{}});
    return true;
  }
  bool end_object() override { stack_.pop_back(); return true; }
  bool start_array(std::size_t) override { return Open(Value::Kind::kArray); }
  bool end_array() override { stack_.pop_back(); return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string_view what = ex.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag; keep its description of the fault.
    if (auto p = what.find("] "); p != std::string_view::npos) what.remove_prefix(p + 2);
    error = "json: " + std::string(what);
    return false;
  }

 private:
  static Value Number(Value::NumberKind nk, double d) {
    Value x;
    x.kind = Value::Kind::kNumber;
    x.number = nk;
    x.d = d;
    return x;
  }
  template <typename I>
  static std::string IntText(I v) {
    // The longest results, -9223372036854775808 and 18446744073709551615, have 20 characters, so
    // to_chars cannot run out of room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
  }

  // Places `v` where the parser is: the root, the next array item or the pending object member.
  Value* Put(Value&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Value* parent = stack_.back();
    if (parent->kind == Value::Kind::kArray) {
      parent->items.push_back(std::move(v));
      return &parent->items.back();
    }
    parent->members.back().value = std::move(v);
    return &parent->members.back().value;
  }
  bool Open(Value::Kind kind) {
    // Checked before the container is placed: kMaxDepth containers may be open at once and the
    // next one fails. Scalars do not count.
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      error = "json: exceeded max depth";
      return false;
    }
    Value v;
    v.kind = kind;
    // Put must run before the push, while the top of the stack is still the parent.
    stack_.push_back(Put(std::move(v)));
    return true;
  }

  // The open containers, outermost first. The pointers stay valid because a parent's items or
  // members grow only after its open child has been closed and popped, so a reallocation moves
  // only finished values.
  std::vector<Value*> stack_;
};

// Bytes outside A to Z pass unchanged, so non-ASCII UTF-8 text has to match byte for byte.
char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

// Searches from the end, so the last of several equal keys wins, and an exact match anywhere beats
// a folded one. In {"Id":1,"id":2,"ID":3}, "id" finds 2, while "iD" has no exact match and finds
// 3. The pointer refers into this Value and is null when nothing matches or this is not an object.
const Value* Value::Find(std::string_view key) const {
  if (kind != Kind::kObject) return nullptr;
  const Value* folded = nullptr;
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
    if (folded == nullptr && EqualFoldASCII(it->key, key)) folded = &it->value;
  }
  return folded;
}

std::string Value::Describe() const {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number " + text;
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

Result<Value> Parse(std::string_view text) {
  TreeBuilder b;
  bool ok = false;
  try {
    // The last two arguments make text after the document an error and do not allow comments.
    ok = nlohmann::json::sax_parse(text, &b, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& e) {  // the event parser reports through parse_error; be safe anyway
    return Status(Code::kInvalidArgument, std::string("json: ") + e.what());
  }
  if (!ok) {
    return Status(Code::kInvalidArgument, b.error.empty() ? std::string("json: invalid document") : b.error);
  }
  return std::move(b.root);
}

}  // namespace base::json
