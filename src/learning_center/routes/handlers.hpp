#pragma once
// The Learning Center's route handlers (routes/table.cpp).
#include "runtime/call.hpp"

namespace kav::learning_center::handlers {

using http::Call;

Result<Json> list_docs(Call&);
Result<Json> search_docs(Call&);
Result<Json> get_doc(Call&);

}  // namespace kav::learning_center::handlers
