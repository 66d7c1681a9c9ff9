// TessellonShell: the macOS front end of the desktop shell. AppKit and WebKit draw; every rule,
// text and time limit comes from shell::Shell and shell/core/ui.h. Built only on Apple platforms.
#import <AppKit/AppKit.h>
#import <WebKit/WebKit.h>

#include <signal.h>

#include <memory>
#include <string>

#include "shell/core/frontend.h"
#include "shell/core/shell.h"
#include "shell/core/ui.h"

namespace {

constexpr char kBackendRelativePath[] = "Contents/Resources/backend/corvane";

NSString* ToNS(const std::string& s) {
  NSString* text = [[NSString alloc] initWithBytes:s.data()
                                            length:s.size()
                                          encoding:NSUTF8StringEncoding];
  return text != nil ? text : @"";
}

// Through UTF-16, since -UTF8String gives nil for a JavaScript string holding an unpaired
// surrogate.
std::string FromNS(NSString* s) {
  if (s == nil) return {};
  std::u16string units(s.length, u'\0');
  [s getCharacters:reinterpret_cast<unichar*>(units.data()) range:NSMakeRange(0, s.length)];
  return corvane::shell::TextFromUTF16(units);
}

SEL ActionFor(corvane::shell::MenuCommand command) {
  using C = corvane::shell::MenuCommand;
  switch (command) {
    case C::kAbout: return @selector(orderFrontStandardAboutPanel:);
    case C::kHide: return @selector(hide:);
    case C::kHideOthers: return @selector(hideOtherApplications:);
    case C::kShowAll: return @selector(unhideAllApplications:);
    case C::kQuit: return @selector(terminate:);
    case C::kUndo: return @selector(undo:);
    case C::kRedo: return @selector(redo:);
    case C::kCut: return @selector(cut:);
    case C::kCopy: return @selector(copy:);
    case C::kPaste: return @selector(paste:);
    case C::kSelectAll: return @selector(selectAll:);
    case C::kMinimize: return @selector(performMiniaturize:);
    case C::kZoom: return @selector(performZoom:);
    case C::kClose: return @selector(performClose:);
  }
  return nullptr;
}

// The menu bar. Its items have no target: each action goes to the first responder that answers
// it (the web view for the editing commands, the window, the application).
NSMenu* BuildMainMenu() {
  NSMenu* bar = [[NSMenu alloc] init];
  for (const corvane::shell::Menu& menu : corvane::shell::MainMenu()) {
    NSMenu* submenu = [[NSMenu alloc] initWithTitle:ToNS(menu.title)];
    bool window_menu = false;
    for (const corvane::shell::MenuItem& item : menu.items) {
      if (item.title.empty()) {
        [submenu addItem:[NSMenuItem separatorItem]];
        continue;
      }
      NSMenuItem* entry = [[NSMenuItem alloc] initWithTitle:ToNS(item.title)
                                                     action:ActionFor(item.command)
                                              keyEquivalent:ToNS(item.key)];
      NSEventModifierFlags modifiers = NSEventModifierFlagCommand;
      if (item.shift) modifiers |= NSEventModifierFlagShift;
      if (item.option) modifiers |= NSEventModifierFlagOption;
      entry.keyEquivalentModifierMask = modifiers;
      [submenu addItem:entry];
      window_menu = window_menu || item.command == corvane::shell::MenuCommand::kMinimize;
    }
    NSMenuItem* holder = [[NSMenuItem alloc] initWithTitle:ToNS(menu.title)
                                                    action:nil
                                             keyEquivalent:@""];
    holder.submenu = submenu;
    [bar addItem:holder];
    if (window_menu) NSApp.windowsMenu = submenu;
  }
  return bar;
}

}  // namespace

@interface AppDelegate
    : NSObject <NSApplicationDelegate, NSWindowDelegate, WKUIDelegate, WKNavigationDelegate>
@property(nonatomic, strong) NSWindow* window;
@property(nonatomic, strong) WKWebView* webView;
@property(nonatomic, strong) NSStatusItem* statusItem;
- (instancetype)initWithOptions:(corvane::shell::ShellOptions)options;
- (void)showWindow:(id)sender;
- (void)quitApp:(id)sender;
@end

namespace {

class MacFrontend : public corvane::shell::Frontend {
 public:
  explicit MacFrontend(AppDelegate* delegate) : delegate_(delegate) {}

  void ShowHTML(const std::string& html) override {
    [delegate_.webView loadHTMLString:ToNS(html) baseURL:nil];
  }
  void LoadURL(const std::string& url) override {
    NSURLRequest* request = [NSURLRequest requestWithURL:[NSURL URLWithString:ToNS(url)]
                                             cachePolicy:NSURLRequestUseProtocolCachePolicy
                                         timeoutInterval:60];
    [delegate_.webView loadRequest:request];
  }
  size_t RunDialog(const corvane::shell::Dialog& dialog) override {
    NSAlert* alert = [[NSAlert alloc] init];
    alert.messageText = ToNS(dialog.message);
    alert.informativeText = ToNS(dialog.informative);
    for (const auto& button : dialog.buttons) [alert addButtonWithTitle:ToNS(button)];
    // AppKit gives Escape only to a button titled "Cancel"; here it answers with the cautious
    // last button ("取消", "退出").
    if (dialog.buttons.size() > 1) alert.buttons.lastObject.keyEquivalent = @"\033";
    // The end of the application (a backend that quit, a stop signal, "退出" in a nested dialog)
    // must not be refused while this alert is modal.
    alert.window.preventsApplicationTerminationWhenModal = NO;
    // In the background the alert would open behind other applications' windows.
    [NSApp activateIgnoringOtherApps:YES];
    NSModalResponse response = [alert runModal];
    long index = static_cast<long>(response) - NSAlertFirstButtonReturn;
    if (index < 0 || static_cast<size_t>(index) >= dialog.buttons.size()) {
      return dialog.buttons.empty() ? 0 : dialog.buttons.size() - 1;
    }
    return static_cast<size_t>(index);
  }
  void Terminate() override { [NSApp terminate:nil]; }
  void PostToMain(std::chrono::milliseconds delay, std::function<void()> task) override {
    auto shared = std::make_shared<std::function<void()>>(std::move(task));
    dispatch_after(
        dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(delay.count()) * NSEC_PER_MSEC),
        dispatch_get_main_queue(), ^{
          (*shared)();
        });
  }
  void Get(const std::string& url, std::chrono::milliseconds timeout,
           std::function<void(corvane::shell::PanelAnswer)> done) override {
    auto shared =
        std::make_shared<std::function<void(corvane::shell::PanelAnswer)>>(std::move(done));
    NSURLRequest* request =
        [NSURLRequest requestWithURL:[NSURL URLWithString:ToNS(url)]
                         cachePolicy:NSURLRequestUseProtocolCachePolicy
                     timeoutInterval:static_cast<double>(timeout.count()) / 1000.0];
    NSURLSessionDataTask* task = [[NSURLSession sharedSession]
        dataTaskWithRequest:request
          completionHandler:^(NSData*, NSURLResponse* response, NSError* error) {
            corvane::shell::PanelAnswer answer;
            if (error == nil && [response isKindOfClass:[NSHTTPURLResponse class]]) {
              NSHTTPURLResponse* http = (NSHTTPURLResponse*)response;
              answer.answered = true;
              answer.status = static_cast<int>(http.statusCode);
              NSString* pid = [http valueForHTTPHeaderField:@"X-Tessellon-PID"];
              if (pid != nil) answer.pid_header = FromNS(pid);
            }
            dispatch_async(dispatch_get_main_queue(), ^{
              (*shared)(answer);
            });
          }];
    [task resume];
  }

 private:
  __weak AppDelegate* delegate_;
};

}  // namespace

@implementation AppDelegate {
  std::unique_ptr<MacFrontend> _frontend;
  std::shared_ptr<corvane::shell::Shell> _shell;
  NSArray* _stopSignalSources;
  id<NSObject> _noAppNap;
  BOOL _hideAfterFullScreen;
}

- (instancetype)initWithOptions:(corvane::shell::ShellOptions)options {
  if ((self = [super init])) {
    _frontend = std::make_unique<MacFrontend>(self);
    _shell = corvane::shell::Shell::Create(*_frontend, std::move(options));
  }
  return self;
}

// SIGTERM, SIGINT and SIGHUP end the application like "退出程序": the backend is stopped first,
// since nothing else would stop it (macOS has no parent-death signal).
- (void)watchStopSignals {
  NSMutableArray* sources = [NSMutableArray array];
  __weak AppDelegate* weakSelf = self;
  for (int sig : corvane::shell::kStopSignals) {
    signal(sig, SIG_IGN);
    dispatch_source_t source =
        dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, static_cast<uintptr_t>(sig), 0,
                               dispatch_get_main_queue());
    dispatch_source_set_event_handler(source, ^{
      [weakSelf quitApp:nil];
    });
    dispatch_resume(source);
    [sources addObject:source];
  }
  _stopSignalSources = sources;
}

- (void)applicationDidFinishLaunching:(NSNotification*)notification {
  [self watchStopSignals];
  [NSApp setActivationPolicy:NSApplicationActivationPolicyRegular];
  NSApp.mainMenu = BuildMainMenu();
  // A hidden shell still owns the backend that serves the panel and the MCP endpoint: App Nap
  // must not slow it down. Idle sleep of the system stays allowed.
  _noAppNap = [[NSProcessInfo processInfo]
      beginActivityWithOptions:NSActivityUserInitiatedAllowingIdleSystemSleep
                        reason:@"Tessellon serves the local control panel and MCP endpoint"];

  NSRect frame = NSMakeRect(0, 0, corvane::shell::kWindowWidth, corvane::shell::kWindowHeight);
  self.window = [[NSWindow alloc]
      initWithContentRect:frame
                styleMask:NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                          NSWindowStyleMaskMiniaturizable | NSWindowStyleMaskResizable
                  backing:NSBackingStoreBuffered
                    defer:NO];
  [self.window center];
  self.window.title = ToNS(corvane::shell::kProductName);
  self.window.delegate = self;
  self.window.releasedWhenClosed = NO;

  self.webView = [[WKWebView alloc] initWithFrame:self.window.contentView.bounds
                                    configuration:[[WKWebViewConfiguration alloc] init]];
  self.webView.autoresizingMask = NSViewWidthSizable | NSViewHeightSizable;
  self.webView.UIDelegate = self;
  self.webView.navigationDelegate = self;
  [self.window.contentView addSubview:self.webView];

  [self.window makeKeyAndOrderFront:nil];
  [NSApp activateIgnoringOtherApps:YES];

  // The symbol is missing from older systems' symbol sets; the name stands in for it there.
  NSImage* symbol = [NSImage imageWithSystemSymbolName:@"infinity.circle.fill"
                              accessibilityDescription:ToNS(corvane::shell::kProductName)];
  self.statusItem = [[NSStatusBar systemStatusBar]
      statusItemWithLength:symbol != nil ? NSSquareStatusItemLength : NSVariableStatusItemLength];
  if (symbol != nil) {
    self.statusItem.button.image = symbol;
  } else {
    self.statusItem.button.title = ToNS(corvane::shell::kProductName);
  }
  self.statusItem.button.target = self;
  self.statusItem.button.action = @selector(statusItemClicked:);
  [self.statusItem.button sendActionOn:NSEventMaskLeftMouseUp | NSEventMaskRightMouseUp];

  _shell->Start();
}

- (BOOL)applicationSupportsSecureRestorableState:(NSApplication*)app {
  return YES;
}

- (void)applicationDidBecomeActive:(NSNotification*)notification {
  [self.webView evaluateJavaScript:ToNS(corvane::shell::kActivationScript) completionHandler:nil];
}

- (void)webView:(WKWebView*)webView
    runJavaScriptConfirmPanelWithMessage:(NSString*)message
                        initiatedByFrame:(WKFrameInfo*)frame
                       completionHandler:(void (^)(BOOL))completionHandler {
  completionHandler(_shell->Confirm(FromNS(message)) ? YES : NO);
}

- (void)webView:(WKWebView*)webView
    runJavaScriptAlertPanelWithMessage:(NSString*)message
                      initiatedByFrame:(WKFrameInfo*)frame
                     completionHandler:(void (^)(void))completionHandler {
  _shell->Alert(FromNS(message));
  completionHandler();
}

// A link that asks for a new window (target="_blank"): no second web view; web addresses go to
// the user's browser.
- (WKWebView*)webView:(WKWebView*)webView
    createWebViewWithConfiguration:(WKWebViewConfiguration*)configuration
               forNavigationAction:(WKNavigationAction*)navigationAction
                    windowFeatures:(WKWindowFeatures*)windowFeatures {
  NSURL* url = navigationAction.request.URL;
  if (url != nil && corvane::shell::OpensInBrowser(FromNS(url.absoluteString))) {
    [[NSWorkspace sharedWorkspace] openURL:url];
  }
  return nil;
}

- (void)webViewWebContentProcessDidTerminate:(WKWebView*)webView {
  _shell->ContentProcessEnded();
}

- (NSMenu*)statusMenu {
  NSMenu* menu = [[NSMenu alloc] init];
  NSMenuItem* show = [[NSMenuItem alloc] initWithTitle:ToNS(corvane::shell::kMenuShowWindow)
                                                action:@selector(showWindow:)
                                         keyEquivalent:@""];
  show.target = self;
  NSMenuItem* quit = [[NSMenuItem alloc] initWithTitle:ToNS(corvane::shell::kMenuQuit)
                                                action:@selector(quitApp:)
                                         keyEquivalent:@""];
  quit.target = self;
  [menu addItem:show];
  [menu addItem:[NSMenuItem separatorItem]];
  [menu addItem:quit];
  return menu;
}

- (void)statusItemClicked:(id)sender {
  NSEvent* event = NSApp.currentEvent;
  if (event == nil) return;
  if (event.type == NSEventTypeRightMouseUp) {
    [[self statusMenu] popUpMenuPositioningItem:nil atLocation:[NSEvent mouseLocation] inView:nil];
  } else {
    [self showWindow:sender];
  }
}

- (void)showWindow:(id)sender {
  [self.window makeKeyAndOrderFront:nil];
  [NSApp activateIgnoringOtherApps:YES];
}

- (void)quitApp:(id)sender {
  _shell->QuitApp();
}

- (BOOL)windowShouldClose:(NSWindow*)sender {
  if ((sender.styleMask & NSWindowStyleMaskFullScreen) != 0) {
    // Hidden in full screen, the window would leave its empty Space behind: it leaves full
    // screen first and is hidden once it has.
    _hideAfterFullScreen = YES;
    [sender toggleFullScreen:nil];
  } else {
    [sender orderOut:nil];
  }
  return NO;
}

- (void)windowDidExitFullScreen:(NSNotification*)notification {
  if (!_hideAfterFullScreen) return;
  _hideAfterFullScreen = NO;
  [self.window orderOut:nil];
}

- (BOOL)applicationShouldHandleReopen:(NSApplication*)sender hasVisibleWindows:(BOOL)flag {
  [self showWindow:sender];
  return YES;
}

- (NSMenu*)applicationDockMenu:(NSApplication*)sender {
  NSMenu* menu = [[NSMenu alloc] init];
  NSMenuItem* quit = [[NSMenuItem alloc] initWithTitle:ToNS(corvane::shell::kMenuQuit)
                                                action:@selector(quitApp:)
                                         keyEquivalent:@""];
  quit.target = self;
  [menu addItem:quit];
  return menu;
}

- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
  return NSTerminateNow;
}

- (void)applicationWillTerminate:(NSNotification*)notification {
  _shell->ApplicationWillTerminate();
  if (self.statusItem != nil) {
    [[NSStatusBar systemStatusBar] removeStatusItem:self.statusItem];
    self.statusItem = nil;
  }
}

@end

namespace {
// The application holds its delegate weakly; this reference keeps it for the process's life.
AppDelegate* gDelegate = nil;
}  // namespace

int main(int argc, const char* argv[]) {
  @autoreleasepool {
    NSApplication* app = [NSApplication sharedApplication];
    gDelegate = [[AppDelegate alloc]
        initWithOptions:corvane::shell::OptionsForThisProcess(FromNS([NSBundle mainBundle].bundlePath),
                                                              kBackendRelativePath)];
    app.delegate = gDelegate;
    [app run];
  }
  return 0;
}
