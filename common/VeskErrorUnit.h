#pragma once

#include <stdexcept>
#include <string>

// The one exception type of the project. Thrown only where a step must stop with
// a fixed message (for example "Unable to write to <path>"); what() is that exact
// UTF-8 text. Caught at window handlers, at the top of connection threads and in main().
class TVeskError : public std::runtime_error {
 public:
  explicit TVeskError(const std::string& message) : std::runtime_error(message) {}
};
