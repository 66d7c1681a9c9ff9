/*
 * Builds the menu bar shared by every front end once, decides which new-window links may leave for
 * the browser, and converts the page's UTF-16 strings to UTF-8, replacing lone surrogates.
 */
#include "shell/core/ui.h"

#include "base/strings.h"
#include "base/utf8.h"

namespace corvane::shell {

namespace {

// Default arguments give an item with no shortcut and no modifiers.
MenuItem item(const char* title, MenuCommand command, const char* key = "",
              bool shift = false, bool option = false) {
  return MenuItem{title, command, key, shift, option};
}

}  // namespace

const std::vector<Menu>& MainMenu() {
  using C = MenuCommand;
  // A default MenuItem has an empty title, which marks a separator.
  const MenuItem separator;
  // Built on the first call only; later calls return the same vector.
  static const std::vector<Menu> menus = {
      {"Tessellon",
       {item("关于 Tessellon", C::kAbout), separator, item("隐藏 Tessellon", C::kHide, "h"),
        item("隐藏其他", C::kHideOthers, "h", false, true), item("全部显示", C::kShowAll),
        separator, item("退出 Tessellon", C::kQuit, "q")}},
      {"编辑",
       {item("撤销", C::kUndo, "z"), item("重做", C::kRedo, "z", true), separator,
        item("剪切", C::kCut, "x"), item("拷贝", C::kCopy, "c"), item("粘贴", C::kPaste, "v"),
        item("全选", C::kSelectAll, "a")}},
      {"窗口",
       {item("最小化", C::kMinimize, "m"), item("缩放", C::kZoom), separator,
        item("关闭窗口", C::kClose, "w")}},
  };
  return menus;
}

bool OpensInBrowser(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.size() > scheme.size() && base::EqualFoldASCII(url.substr(0, scheme.size()), scheme)) {
      return true;
    }
  }
  return false;
}

std::string TextFromUTF16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t unit = text[i];
    bool high = unit >= 0xD800 && unit <= 0xDBFF;
    bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    // A high unit followed by a low one combines and both are consumed: 0xD83D then 0xDE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      unit = 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (high || low) {
      unit = base::kRuneError;
    }
    base::AppendRune(out, unit);
  }
  return out;
}

}  // namespace corvane::shell
