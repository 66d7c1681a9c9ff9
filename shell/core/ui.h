// What every front end shows the same way with the platform's own pieces: the main menu, the
// links that leave the window for the user's browser, and the page's texts as this program
// holds them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::shell {

// The standard commands a menu item sends; the front end maps each to its platform's action.
enum class MenuCommand {
  kAbout,
  kHide,
  kHideOthers,
  kShowAll,
  kQuit,
  kUndo,
  kRedo,
  kCut,
  kCopy,
  kPaste,
  kSelectAll,
  kMinimize,
  kZoom,
  kClose,
};

// One item of a menu; an empty title is a separator. key is the lower-case character typed with
// Command (and Shift or Option when set); empty for none.
struct MenuItem {
  std::string title;
  MenuCommand command = MenuCommand::kAbout;
  std::string key;
  bool shift = false;
  bool option = false;
};

struct Menu {
  std::string title;
  std::vector<MenuItem> items;
};

// The menu bar, application menu first. The web view's editing keys (copy, paste, undo, select
// all) reach it only through these items on macOS.
const std::vector<Menu>& MainMenu();

// True for a web address (http or https, in any letter case) that a link asking for a new
// window may open in the user's browser; everything else such a link names stays unopened.
bool OpensInBrowser(std::string_view url);

// UTF-16 text from the page (a JavaScript string) as UTF-8; an unpaired surrogate, which has no
// UTF-8 form, becomes U+FFFD.
std::string TextFromUTF16(std::u16string_view text);

}  // namespace corvane::shell
