// TessellonShell: the macOS front end of the desktop shell. AppKit and WebKit draw; every rule,
// text and time limit comes from shell::Shell. Built only on Apple platforms.
#import <AppKit/AppKit.h>
#import <WebKit/WebKit.h>

#include <memory>
#include <string>

#include "shell/core/frontend.h"
#include "shell/core/shell.h"

namespace {

constexpr char kBackendRelativePath[] = "Contents/Resources/backend/corvane";

NSString* ToNS(const char* s) { return [NSString stringWithUTF8String:s]; }
NSString* ToNS(const std::string& s) { return ToNS(s.c_str()); }

}  // namespace

@interface AppDelegate : NSObject <NSApplicationDelegate, NSWindowDelegate, WKUIDelegate>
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
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(delay.count()) * NSEC_PER_MSEC),
                   dispatch_get_main_queue(), ^{
                     (*shared)();
                   });
  }
  void Get(const std::string& url, std::chrono::milliseconds timeout,
           std::function<void(corvane::shell::PanelAnswer)> done) override {
    auto shared = std::make_shared<std::function<void(corvane::shell::PanelAnswer)>>(std::move(done));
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
              if (pid != nil) answer.pid_header = std::string(pid.UTF8String);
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
  corvane::shell::ShellOptions _options;
  std::unique_ptr<MacFrontend> _frontend;
  std::shared_ptr<corvane::shell::Shell> _shell;
}

- (instancetype)initWithOptions:(corvane::shell::ShellOptions)options {
  if ((self = [super init])) {
    _options = std::move(options);
    _frontend = std::make_unique<MacFrontend>(self);
    _shell = corvane::shell::Shell::Create(*_frontend, _options);
  }
  return self;
}

- (void)applicationDidFinishLaunching:(NSNotification*)notification {
  [NSApp setActivationPolicy:NSApplicationActivationPolicyRegular];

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
  [self.window.contentView addSubview:self.webView];

  [self.window makeKeyAndOrderFront:nil];
  [NSApp activateIgnoringOtherApps:YES];

  self.statusItem = [[NSStatusBar systemStatusBar] statusItemWithLength:NSSquareStatusItemLength];
  self.statusItem.button.image = [NSImage imageWithSystemSymbolName:@"infinity.circle.fill"
                                           accessibilityDescription:@"Tessellon"];
  self.statusItem.button.target = self;
  self.statusItem.button.action = @selector(statusItemClicked:);
  [self.statusItem.button sendActionOn:NSEventMaskLeftMouseUp | NSEventMaskRightMouseUp];

  _shell->Start();
}

- (void)applicationDidBecomeActive:(NSNotification*)notification {
  [self.webView evaluateJavaScript:ToNS(corvane::shell::kActivationScript) completionHandler:nil];
}

- (void)webView:(WKWebView*)webView
    runJavaScriptConfirmPanelWithMessage:(NSString*)message
                        initiatedByFrame:(WKFrameInfo*)frame
                       completionHandler:(void (^)(BOOL))completionHandler {
  completionHandler(_shell->Confirm(message.UTF8String) ? YES : NO);
}

- (void)webView:(WKWebView*)webView
    runJavaScriptAlertPanelWithMessage:(NSString*)message
                      initiatedByFrame:(WKFrameInfo*)frame
                     completionHandler:(void (^)(void))completionHandler {
  _shell->Alert(message.UTF8String);
  completionHandler();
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
  [sender orderOut:nil];
  return NO;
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

int main(int argc, const char* argv[]) {
  @autoreleasepool {
    corvane::shell::ShellOptions options = corvane::shell::OptionsForThisProcess(
        [NSBundle mainBundle].bundlePath.UTF8String, kBackendRelativePath);

    NSApplication* app = [NSApplication sharedApplication];
    AppDelegate* delegate = [[AppDelegate alloc] initWithOptions:std::move(options)];
    app.delegate = delegate;
    [app run];
  }
  return 0;
}
