// The panel's web files, compiled into the program from src/panel/web.
#pragma once

#include <span>
#include <string_view>

namespace corvane::panel::internal {

struct EmbeddedFile {
  std::string_view path;  // relative to the tree's root, "/"-separated: "assets/dashboard.css"
  std::string_view data;
};

// Every file of the tree, sorted by path. Generated at build time.
std::span<const EmbeddedFile> WebFiles();

}  // namespace corvane::panel::internal
