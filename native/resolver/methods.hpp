// The bodies of DependencyResolver's methods, one concern per source file.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "binding/method_table.hpp"
#include "binding/task.hpp"

namespace tarnwel::resolver {

// construction.cpp
Ref init(const Args& a);
Ref normalize_name(const Args& a);

// version_listing.cpp
Task get_all_versions(Args a);
Task get_latest_version(Args a);

// version_selection.cpp
Task resolve_best_version(Args a);

// dependency_fetching.cpp
Task get_package_dependencies(Args a);

// resolution.cpp
Task resolve(Args a);

// The listed string of the highest version among (parsed, listed) pairs; the first
// listed wins among equal versions.
Ref highest_listed(const std::vector<std::pair<Ref, Ref>>& candidates);

}  // namespace tarnwel::resolver
