#pragma once
// What the page may call of the shell's own operations: a fixed table of grants
// for window "main" and our own pages, and the link opener's address scope.
#include <span>
#include <string_view>

#include "core/result.h"
#include "platform/shell.h"

namespace oxel {

struct PermissionTable {
  std::span<const std::string_view> granted;   // operation names, "part:operation"
  std::span<const std::string_view> catalogue; // every operation that could be granted
  std::string_view window_label;               // "main"
  std::span<const std::string_view> opener_scope;  // "mailto:*", "tel:*", "http://*", "https://*"
};

const PermissionTable& page_permissions();

// True when `request` matches a grant: the operation is granted, the window's
// label matches, the origin is our own page's, and for the link opener the
// address matches its scope.
bool operation_allowed(const PermissionTable& table, const OperationRequest& request);

// The link opener's address scope, for the page's call to it and for the program's
// own open_url command alike: an address outside it is refused with the text the
// shell refuses the page's call with.
Result<void> check_opener_address(const PermissionTable& table, std::string_view url);

// "*" matches any run of characters, everything else itself.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace oxel
