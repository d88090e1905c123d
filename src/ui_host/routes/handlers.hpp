#pragma once
// The session host's route handlers (routes/table.cpp).
#include "runtime/call.hpp"

namespace kav::ui_host::handlers {

using http::Call;

Result<Json> start_session(Call&);
Result<Json> get_session(Call&);
Result<Json> reply_to_session(Call&);
Result<Json> cancel_session(Call&);
Result<Json> get_session_raw(Call&);

}  // namespace kav::ui_host::handlers
