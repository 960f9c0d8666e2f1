// The answer writer of lorquin-names and lorquin-pdf-text: one answer object becomes exactly one
// line of JSON on standard output, written straight to the descriptor. One thread at a time;
// keeps nothing between calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace tools {

// The value kinds answers carry: text, booleans and signed 64-bit integers.
using AnswerValue = std::variant<std::string, bool, std::int64_t>;
// Keys come out in ascending byte order whatever order they were inserted in.
using Answer = std::map<std::string, AnswerValue>;

// The compact JSON text of `answer`: keys in byte order, no white space, strings escaped as JSON
// requires and every "/" written as "\/", booleans as true/false, integers in decimal. None when
// a key or a string is not valid UTF-8.
[[nodiscard]] std::optional<std::string> serialise_answer(const Answer& answer);

// Writes serialise_answer(answer) to `fd`, then a single 0x0A byte as a second write. Writes
// nothing at all when serialisation fails; write failures are neither retried nor reported.
void emit(const Answer& answer, int fd = 1);

}  // namespace tools
