// GetValueByType: turns a processed value or a non-numeric field value into a plain published value,
// optionally of a chosen field type.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/result.h"
#include "runtime/driver/entity/any.h"

namespace convert {

// The type a value may be converted to. Any other text means "no target type".
using FieldType = std::string;
inline constexpr std::string_view kFieldTypeString = "string";
inline constexpr std::string_view kFieldTypeBoolean = "boolean";
inline constexpr std::string_view kFieldTypeInteger = "integer";
inline constexpr std::string_view kFieldTypeFloat = "float";

// The display name: the type's own name, or "UNKNOWN" for any other text.
std::string_view FieldTypeName(std::string_view type);

// With no target type (any text but the four above): a reference is followed; a text stays a text;
// a boolean becomes 1 or 0 and every number the nearest double (unsigned 64-bit read as unsigned),
// all as double. Other kinds (bytes, date-times, lists, maps, nil, an empty reference) fail with
// "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, float64, string, bool".
//
// With a target type the result is a double ("float"), an int64 ("integer", and 1 or 0 for
// "boolean") or a text ("string"): texts are parsed, booleans give 1 or 0, integers convert (unsigned
// 64-bit reinterpreted as signed for "integer"), floating-point numbers truncate toward zero for
// "integer" and print in shortest fixed-point notation for "string". A floating-point number that has
// no int64 value (NaN, beyond ±2^63) cannot become an "integer". Errors: "转换值 TEXT 到 TYPE 错误,
// REASON" for unreadable texts ("转换值 TEXT 解析浮点到 boolean 错误,REASON" for "boolean"), and
// "不能转浮点数/整型/布尔类型/字符串,数据类型未知或错误" for other kinds. Pure and thread-safe.
base::Result<entity::Any> GetValueByType(std::string_view type, const entity::Any& v);

}  // namespace convert
