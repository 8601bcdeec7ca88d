// The bodies of DependencyResolver's methods, one concern per source file.
#pragma once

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

}  // namespace tarnwel::resolver
