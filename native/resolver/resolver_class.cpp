// The DependencyResolver class object: its docstring and its method table.
#include "resolver/resolver_class.hpp"

#include "binding/class_builder.hpp"
#include "resolver/methods.hpp"

namespace tarnwel {
namespace {

using namespace resolver;

// The position of an entry is the index at which an implementation reads it from its Args, so
// reordering a table silently changes what the code receives. The nullptr fills the annotation
// slot of package_cache so that Default::None can follow it; settings_manager has no default.
const Param kInitParams[] = {
    {"self"},
    {"settings_manager"},
    {"package_cache", nullptr, Default::None},
};
// The annotation string and &PyList_Type describe the same argument at two levels: the first names
// the element type, while the second covers only the outer list. This entry therefore says nothing
// enforceable about each element being a PackageSpec.
const Param kResolveParams[] = {
    {"self"},
    {"package_specs", "List[PackageSpec]", Default::Required, Check::Exact, &PyList_Type},
};
// With two arguments, such as "demo" and "1.0", extras takes None and from_dist takes False from
// their defaults. from_dist is the one entry using Check::Truth, and it names no type object
// because truthiness is not tied to a type.
const Param kDependenciesParams[] = {
    {"self"},
    {"package_name", "str", Default::Required, Check::Exact, &PyUnicode_Type},
    {"version", "str", Default::Required, Check::Exact, &PyUnicode_Type},
    {"extras", "List[str]", Default::None, Check::Exact, &PyList_Type},
    {"from_dist", "bool", Default::False, Check::Truth},
};
// resolve_best_version unpacks these four as a[0] to a[3] into its Request, so the order must
// match there. For example, ">=1.0.0,<2.0.0" has to arrive at a[2]. That argument must already be
// a str, because the blank test reads its length with PyUnicode_GET_LENGTH, which does not check
// the type. extras is handed on to the client as received.
const Param kBestVersionParams[] = {
    {"self"},
    {"package_name", "str", Default::Required, Check::Exact, &PyUnicode_Type},
    {"version_spec", "str", Default::Required, Check::Exact, &PyUnicode_Type},
    {"extras", "List[str]", Default::None, Check::Exact, &PyList_Type},
};
// Shared by _get_latest_version and _get_all_versions, which both read the name from a[1]. A
// parameter added for one of them would also change the signature of the other, so split the table
// first.
const Param kPackageNameParams[] = {
    {"self"},
    {"package_name", "str", Default::Required, Check::Exact, &PyUnicode_Type},
};
// Kept apart from the table above because the Python signature calls this parameter name, not
// package_name.
const Param kNameParams[] = {
    {"self"},
    {"name", "str", Default::Required, Check::Exact, &PyUnicode_Type},
};

// Binds each Python name to its parameters and its implementation: .plain for __init__ and
// _normalize_name, .coroutine for the methods that return a Task. The underscored names are not
// free to change, since the version methods call _get_latest_version and _get_all_versions on self
// by name, which also lets an override take part. An empty listing makes _get_latest_version
// return None, hence its Optional annotation. Designated initializers must keep the declaration
// order of the MethodDef fields, and the first line of each doc repeats the signature, so change
// both together.
const MethodDef kMethods[] = {
    {.name = "__init__",
     .doc = "DependencyResolver.__init__(self, settings_manager, package_cache=None)\n"
            "\n"
            "Initialize the DependencyResolver.\n"
            "\n"
            "Args:\n"
            "    settings_manager: Settings manager instance for configuration\n"
            "    package_cache: Optional PackageCache instance to check for cached packages",
     .params = kInitParams,
     .plain = init},
    {.name = "resolve",
     .doc = "DependencyResolver.resolve(self, list package_specs: List[PackageSpec]) -> "
            "ResolutionResult\n"
            "\n"
            "Resolve dependencies for a list of package specifications.\n"
            "\n"
            "Args:\n"
            "    package_specs: List of PackageSpec objects to resolve\n"
            "    \n"
            "Returns:\n"
            "    ResolutionResult with resolved packages, conflicts, and errors",
     .params = kResolveParams,
     .return_annotation = "ResolutionResult",
     .coroutine = resolve},
    {.name = "get_package_dependencies",
     .doc = "DependencyResolver.get_package_dependencies(self, str package_name: str, str version: "
            "str, list extras: List[str] = None, bool from_dist: bool = False) -> "
            "List[PackageSpec]\n"
            "\n"
            "Fetch package dependencies from configured indexes.\n"
            "\n"
            "Args:\n"
            "    package_name: Package name\n"
            "    version: Package version\n"
            "    extras: Optional list of extras to include\n"
            "    from_dist: If True, skip fetching dependencies (package from current dist)\n"
            "    \n"
            "Returns:\n"
            "    List of PackageSpec objects for dependencies",
     .params = kDependenciesParams,
     .return_annotation = "List[PackageSpec]",
     .coroutine = get_package_dependencies},
    {.name = "_resolve_best_version",
     .doc = "DependencyResolver._resolve_best_version(self, str package_name: str, str "
            "version_spec: str, list extras: List[str] = None) -> Tuple[Optional[str], bool]\n"
            "\n"
            "Resolve the best version for a package given a version specifier.\n"
            "\n"
            "First checks current Python distribution, then falls back to package index.\n"
            "\n"
            "Uses packaging library for proper version constraint handling.\n"
            "Supports: ==, >=, <=, >, <, !=, ~=, and compound specifiers.\n"
            "\n"
            "Args:\n"
            "    package_name: Package name to query\n"
            "    version_spec: Version specifier (e.g., \">=1.0.0,<2.0.0\")\n"
            "    extras: Optional list of extras to check. Used when checking current\n"
            "            environment to verify extras are available. Not used for\n"
            "            package index lookups as those don't validate extras.\n"
            "    \n"
            "Returns:\n"
            "    Tuple of (version_string, from_dist) where from_dist is True if version\n"
            "    came from current distribution, False if from package index.\n"
            "    Returns (None, False) if no match found.",
     .params = kBestVersionParams,
     .return_annotation = "Tuple[Optional[str], bool]",
     .coroutine = resolve_best_version},
    {.name = "_get_latest_version",
     .doc = "DependencyResolver._get_latest_version(self, str package_name: str) -> "
            "Optional[str]\n"
            "\n"
            "Get the latest stable version of a package.",
     .params = kPackageNameParams,
     .return_annotation = "Optional[str]",
     .result_type = &PyUnicode_Type,
     .coroutine = get_latest_version},
    {.name = "_get_all_versions",
     .doc = "DependencyResolver._get_all_versions(self, str package_name: str) -> List[str]\n"
            "\n"
            "Get all available versions of a package.",
     .params = kPackageNameParams,
     .return_annotation = "List[str]",
     .result_type = &PyList_Type,
     .coroutine = get_all_versions},
    {.name = "_normalize_name",
     .doc = "DependencyResolver._normalize_name(self, str name: str) -> str\n"
            "\n"
            "Normalize package name according to PEP 503.\n"
            "\n"
            "Args:\n"
            "    name: Package name\n"
            "    \n"
            "Returns:\n"
            "    Normalized package name (lowercase, [-_.] replaced with hyphens)",
     .params = kNameParams,
     .return_annotation = "str",
     .result_type = &PyUnicode_Type,
     .plain = normalize_name},
};

}  // namespace

// Defined outside the unnamed namespace, and given external linkage by the extern declaration in
// the header; a const object at namespace scope would otherwise be internal and other sources
// could not link to it. The tables it refers to have static storage, so they last as long as the
// program. The newline and indentation inside the docstring are part of its text.
const ClassDef kDependencyResolver = {
    .name = "DependencyResolver",
    .doc =
        "\n"
        "    Resolves package dependencies using configured package indexes.\n"
        "    \n"
        "    Uses a first-wins strategy for conflict resolution:\n"
        "    - The first version encountered for a package is kept\n"
        "    - Later conflicting versions generate warnings but are skipped\n"
        "    \n"
        "    **Limitations:**\n"
        "    - Only handles exact version specifications (==) for dependencies\n"
        "    - Dependencies with version ranges (>=, <=, ~=, etc.) are currently skipped\n"
        "    - This is acceptable for Phase 2 usage with --no-deps installation\n"
        "    - Future versions should implement proper version range resolution\n"
        "    \n"
        "    **Requirements:**\n"
        "    - Requires aiohttp for API access\n"
        "    - Will return errors if aiohttp is not available\n"
        "    ",
    .methods = kMethods,
};

}  // namespace tarnwel
