#pragma once
// Saving a thread's result to a directory: the whole output, a summary and
// one JSON file per step, as `thread result --save` and `thread run --save`
// write them.
#include <string>
#include <string_view>

#include "core/error.h"
#include "mervane/client.h"
#include "mervane/printer.h"

namespace rz::mervane {

// Writes D/output.json (the output bytes as received; the streamed whole
// when the reply was cut), D/summary.json and D/steps/step_N.json, with
// progress and warnings as colour lines. Problems with the step details are
// warnings; the errors returned are those that stop the save (creating the
// directory, the result call, the output stream, the two files).
Status save_thread_result(const Printer& p, Client& client, const std::string& thread_id,
                          const std::string& dir);

// `raw`, which must be exactly one JSON value, re-indented with two spaces
// per level as if it started `depth` levels deep: keys keep their order and
// numbers their literals; in strings <, > and & become \u003c, \u003e and
// \u0026, U+2028 and U+2029 are escaped, bytes that are not UTF-8 become
// \ufffd. Empty objects and arrays stay "{}" and "[]". Error: why the bytes
// are not JSON ("invalid character 'p' looking for beginning of value"), or
// "exceeded max depth" beyond kMaxNesting levels.
Result<std::string> indent_json(std::string_view raw, int depth = 0);

// The saved record of one step (keys sorted, two-space indentation, no final
// newline); fails when its input or output is not JSON.
Result<std::string> step_record_json(const pb::StepDetail& step);

// The saved summary of a result (keys sorted, no final newline).
std::string summary_json(const pb::ThreadResult& result);

}  // namespace rz::mervane
