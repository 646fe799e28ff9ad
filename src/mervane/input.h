#pragma once
// Inputs that several workflow commands take from the command line.
#include <string>

#include "core/error.h"

namespace rz::mervane {

// The whole file at `path`; the error reads "reading file <path>: <cause>".
Result<std::string> read_file_content(const std::string& path);

// The JSON input of an option whose help reads "input JSON (or @file)":
// "" gives ""; "@path" is the file's content ("@" alone names the empty
// path); the text must be exactly one JSON value, white space around it
// allowed, and is returned as given, not re-encoded. Errors: "reading input
// file <path>: <cause>", "invalid JSON input: <decoder's reason>".
Result<std::string> parse_input_json(const std::string& value);

}  // namespace rz::mervane
