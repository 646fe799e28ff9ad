/*
 * Turns command-line words into a Milvus collection schema. parseFieldSpec splits one --field
 * value on ':' into a name, a type read through parseDataType, an optional pk marker and key=value
 * lists, then fills the VarChar max_length default and insists on dim for vectors.
 * buildCollectionSchema has two modes. With any --field values it converts each one in flag order
 * and demands exactly one primary key. With none it validates the default-mode options and emits
 * an id field followed by a vector field. Every failure returns an Error carrying a one-line
 * message.
 */
#include "lumbra/schema.h"

#include <algorithm>

#include "core/text.h"

namespace rz::lumbra {
namespace {

std::string trimmed_text(std::string_view s) { return std::string(text::trim_ascii_space(s)); }

// Empty pieces are kept, including those at either end, so "a::b" gives three parts and "" gives
// one empty part; the views point into s, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// A repeated key overwrites the value in place and keeps its first position, so "dim=4,metric=ip"
// followed by ":dim=5" yields dim=5 then metric=ip.
void set_param(FieldSpec& fs, const std::string& key, const std::string& value) {
  for (auto& kv : fs.type_params) {
    if (kv.first == key) {
      kv.second = value;
      return;
    }
  }
  fs.type_params.emplace_back(key, value);
}

bool has_param(const FieldSpec& fs, std::string_view key) {
  return std::any_of(fs.type_params.begin(), fs.type_params.end(),
                     [&](const auto& kv) { return kv.first == key; });
}

// Items "key=value" separated by ","; empty items are skipped.
Status read_params(FieldSpec& fs, std::string_view list, std::string_view whole) {
  for (std::string_view raw : split(list, ',')) {
    const std::string item = trimmed_text(raw);
    if (item.empty()) continue;
    // The first item without '=' stops the whole parse, and the message quotes both that item and
    // the full --field value.
    const size_t eq = item.find('=');
    if (eq == std::string::npos) {
      return Error("invalid type param '" + item + "' in --field '" + std::string(whole) + "'");
    }
    // Only the first '=' splits the item, and each side is trimmed separately, so " a = b=c "
    // gives key "a" and value "b=c".
    set_param(fs, trimmed_text(std::string_view(item).substr(0, eq)),
              trimmed_text(std::string_view(item).substr(eq + 1)));
  }
  return {};
}

// Only these two types get the dim check, and only these two are accepted as the default-mode
// vector type.
bool is_vector(ms::DataType t) { return t == ms::BinaryVector || t == ms::FloatVector; }

ms::FieldSchema field_of(const std::string& name, ms::DataType type, bool primary,
                         const std::vector<std::pair<std::string, std::string>>& params) {
  ms::FieldSchema f;
  f.set_name(name);
  f.set_is_primary_key(primary);
  f.set_data_type(type);
  for (const auto& [k, v] : params) {
    auto* kv = f.add_type_params();
    kv->set_key(k);
    kv->set_value(v);
  }
  return f;
}

}  // namespace

// A linear scan of a small fixed table. Matching trims and lower-cases the input, but the error
// quotes the text as given.
Result<ms::DataType> parseDataType(std::string_view text) {
  static const std::pair<const char*, ms::DataType> kNames[] = {
      {"bool", ms::Bool},
      {"boolean", ms::Bool},
      {"int8", ms::Int8},
      {"int16", ms::Int16},
      {"int32", ms::Int32},
      {"int64", ms::Int64},
      {"float", ms::Float},
      {"float32", ms::Float},
      {"double", ms::Double},
      {"float64", ms::Double},
      {"string", ms::VarChar},
      {"varchar", ms::VarChar},
      {"json", ms::JSON},
      {"binary_vector", ms::BinaryVector},
      {"binaryvector", ms::BinaryVector},
      {"float_vector", ms::FloatVector},
      {"floatvector", ms::FloatVector},
  };
  const std::string word = text::to_lower(trimmed_text(text));
  for (const auto& [name, type] : kNames) {
    if (word == name) return type;
  }
  return Error("unsupported field type '" + std::string(text) + "'");
}

Result<FieldSpec> parseFieldSpec(std::string_view value) {
  const std::vector<std::string_view> parts = split(value, ':');
  // Name and type are both required, so "x" splits into one part and fails here.
  if (parts.size() < 2) {
    return Error("invalid --field format '" + std::string(value) +
                 "'; expected name:type[:pk][:key=value,...]");
  }
  FieldSpec fs;
  fs.name = trimmed_text(parts[0]);
  if (fs.name.empty()) return Error("field name cannot be empty");
  auto type = parseDataType(parts[1]);
  if (!type) return type.error();
  fs.data_type = *type;
  if (parts.size() > 2) {
    const std::string third = trimmed_text(parts[2]);
    // Only the third part may be "pk", in any case. In a later part, "pk" is read as a param and
    // fails because it lacks '='.
    if (text::to_lower(third) == "pk") {
      fs.primary = true;
    } else if (!third.empty() && third.find('=') == std::string::npos) {
      return Error("invalid --field metadata '" + third + "' in '" + std::string(value) +
                   "'; expected 'pk' or key=value pairs");
    } else if (Status err = read_params(fs, third, value)) {
      return *err;
    }
  }
  for (size_t i = 3; i < parts.size(); ++i) {
    if (Status err = read_params(fs, parts[i], value)) return *err;
  }
  // This default is applied after all params are read, so an explicit max_length always wins.
  if (fs.data_type == ms::VarChar && !has_param(fs, "max_length")) set_param(fs, "max_length", "64");
  if (is_vector(fs.data_type) && !has_param(fs, "dim")) {
    return Error("vector field '" + fs.name + "' requires dim type param (for example dim=768)");
  }
  return fs;
}

Result<ms::CollectionSchema> buildCollectionSchema(const SchemaOptions& o) {
  ms::CollectionSchema schema;
  schema.set_name(o.collection);
  schema.set_enable_dynamic_field(o.dynamic_fields);
  // Any --field value switches to custom mode, where dim, id and vector options are ignored
  // entirely, even if they are invalid.
  if (!o.fields.empty()) {
    int primaries = 0;
    for (const std::string& value : o.fields) {
      auto fs = parseFieldSpec(value);
      if (!fs) return fs.error();
      primaries += fs->primary ? 1 : 0;
      *schema.add_fields() = field_of(fs->name, fs->data_type, fs->primary, fs->type_params);
    }
    // The count is checked only after every field parses, so a malformed field is reported before
    // a wrong pk count.
    if (primaries != 1) {
      return Error("custom --field schema requires exactly one pk field; found " + std::to_string(primaries));
    }
    return schema;
  }
  // The checks run in this order, so with dim 0 and an empty id field only the dim message
  // appears.
  if (o.dim <= 0) return Error("--dim must be greater than 0");
  if (o.id_field.empty() || o.vector_field.empty())
    return Error("--id-field and --vector-field cannot be empty");
  if (o.id_type != ms::VarChar && o.id_type != ms::Int64)
    return Error("--id-type supports only varchar or int64");
  std::vector<std::pair<std::string, std::string>> id_params;
  // Int64 ids get no params, and id_max_length is checked only for VarChar.
  if (o.id_type == ms::VarChar) {
    if (o.id_max_length <= 0) return Error("--id-max-length must be greater than 0");
    id_params.emplace_back("max_length", std::to_string(o.id_max_length));
  }
  if (!is_vector(o.vector_type)) return Error("--vector-type supports only float_vector or binary_vector");
  *schema.add_fields() = field_of(o.id_field, o.id_type, true, id_params);
  *schema.add_fields() = field_of(o.vector_field, o.vector_type, false, {{"dim", std::to_string(o.dim)}});
  return schema;
}

}  // namespace rz::lumbra
