#pragma once
// References to a service held by other services' databases. There is no
// foreign key across files, so deleting a service clears them here, writing
// those files directly.
#include <map>
#include <string>

namespace kav::infrastructure {

// Sets `service_id` to null where it names this service in the project's rows
// of Planning's epics, stories, intake and documents, Execution's code-review
// bugs and Security's tickets: {"planning.stories": rows changed, ...}. A
// database file that does not exist yet holds no reference and is left
// uncreated. Throws when a database that exists cannot be written.
std::map<std::string, int> clear_service_references(const std::string& project, int64_t service_id);

}  // namespace kav::infrastructure
