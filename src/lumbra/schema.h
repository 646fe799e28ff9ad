#pragma once
// Collection schemas built from command-line words: the default layout (a
// primary key and one vector field) or one field per "--field" value.
// Pure functions; every failure is a one-line text for the user.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "milvus/schema.pb.h"

namespace rz::lumbra {

namespace ms = ::milvus::proto::schema;

// "bool", "int64", "varchar", "float_vector", ... after trimming and
// lower-casing; "string" is VarChar. Fails with "unsupported field type
// '<text as given>'".
Result<ms::DataType> parseDataType(std::string_view text);

struct FieldSpec {
  std::string name;
  ms::DataType data_type = ms::None;
  bool primary = false;
  // In the order first given; a later item with the same key replaces the
  // value in place.
  std::vector<std::pair<std::string, std::string>> type_params;
};

// name:type[:pk][:key=value,...]; see the command's help. A VarChar without
// max_length gets "64"; a vector without dim fails.
Result<FieldSpec> parseFieldSpec(std::string_view value);

struct SchemaOptions {
  std::string collection;
  bool dynamic_fields = true;
  std::string id_field;
  ms::DataType id_type = ms::VarChar;
  int64_t id_max_length = 64;
  std::string vector_field;
  ms::DataType vector_type = ms::FloatVector;
  int64_t dim = 8;
  std::vector<std::string> fields;  // custom mode when not empty
};

Result<ms::CollectionSchema> buildCollectionSchema(const SchemaOptions& o);

}  // namespace rz::lumbra
