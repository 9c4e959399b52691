#pragma once
// PUBLIC API FIXED FOR OTHER MODULES -- the protocol helper completes this
// header (TResponse, BuildResponseXml, private helpers) and its implementation;
// the request intake calls exactly TDoorlockMessageHandler() and ProcessMessage.

#include <string_view>

#include "protocol/ConnectionContextUnit.h"

// Carries out one PMS request (created per request, no state between requests).
class TDoorlockMessageHandler {
 public:
  // Logs, reads and runs the request and, on the normal path, writes the
  // response frame through `connection`. Returns false when the request failed
  // (it could not be read, or an error stopped the job); the intake then closes
  // the connection whatever KeepConnectionOpen says. Never throws.
  [[nodiscard]] bool ProcessMessage(TConnectionContext& connection, std::string_view requestText);
};
