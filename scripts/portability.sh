#!/usr/bin/env bash
# Fails, naming file and line, when code that must also build on macOS uses an interface that
# only Linux has. Every C, C++ and Objective-C++ source under src, shell, tests and bench is read
# as a Mac's preprocessor would see it (unifdef with __APPLE__ defined and __linux__, __GLIBC__
# undefined), comments left out; what remains must be portable. Linux-only code belongs in
# src/platform/linux, shell/gtk, a file listed below or a __linux__ branch that has a portable
# alternative.
#
#   scripts/portability.sh [tree]      # tree: the source tree to check, this one by default
set -euo pipefail
root=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}

if ! command -v unifdef >/dev/null 2>&1; then
  echo "portability: unifdef is missing (scripts/deps.sh installs it)" >&2
  exit 2
fi

# Whole files that only Linux builds, with the reason.
linux_only=(
  src/platform/linux  # the Linux side of the platform seam
  shell/gtk           # the GTK front end
  tests/fuzz/root_fuzz.cpp  # checks the confined handle against the kernel's openat2
)

cd "$root"
prune=(-name node_modules)
for path in "${linux_only[@]}"; do prune+=(-o -path "$path"); done
dirs=()
for d in src shell tests bench; do [[ -d $d ]] && dirs+=("$d"); done
((${#dirs[@]})) || { echo "portability: no sources under $root" >&2; exit 2; }

find "${dirs[@]}" \( "${prune[@]}" \) -prune \
  -o -type f \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \
  -o -name '*.m' -o -name '*.mm' \) -print0 | sort -z |
  perl -0 -e '
use strict;
use warnings;

# What a Mac defines, and what it never defines.
my @mac = qw(-D__APPLE__=1 -D__MACH__=1 -U__linux__ -U__linux -Ulinux -U__gnu_linux__ -U__GLIBC__
             -U__GLIBC_MINOR__ -U__ANDROID__);

my @names = qw(
  SOCK_CLOEXEC SOCK_NONBLOCK accept4 pipe2 dup3 openat2 O_PATH O_TMPFILE O_NOATIME AT_EMPTY_PATH
  RESOLVE_BENEATH RESOLVE_NO_SYMLINKS renameat2 statx memfd_create eventfd signalfd prctl
  MSG_NOSIGNAL MSG_MORE getrandom sendfile splice vmsplice copy_file_range fallocate
  posix_fallocate TCP_USER_TIMEOUT TCP_KEEPIDLE SO_PEERCRED sched_getaffinity sched_setaffinity
  ppoll close_range execvpe gettid pidfd_open pidfd_send_signal getauxval pthread_getattr_np
  mempcpy CLOCK_BOOTTIME SIGRTMIN posix_spawn_file_actions_addclosefrom_np);
my @rules = map { [qr/\b\Q$_\E\b/, $_] } @names;
push @rules,
  [qr/\b(epoll_\w+)/, undef], [qr/\b(inotify_\w+)/, undef], [qr/\b(timerfd_\w+)/, undef],
  [qr/\bsyscall\s*\(/, "syscall("], [qr{(?<![\w/])(/proc)\b(?!\.h)}, undef], [qr{(/sys/)(?=\w)}, undef],
  [qr{#\s*include\s*<(linux/[\w/.]+)>}, undef],
  [qr{#\s*include\s*<(sys/(?:epoll|inotify|prctl|sendfile|signalfd|timerfd|eventfd|sysinfo|vfs|sysmacros|auxv)\.h)>}, undef],
  [qr{#\s*include\s*<((?:malloc|endian|byteswap|pty|mntent)\.h)>}, undef];

# Comments become blank (their line breaks stay); string and character literals stay as they are.
sub strip_comments {
  my ($text) = @_;
  $text =~ s{
      (//[^\n]*)
    | (/\*.*?\*/)
    | (R"([^(\s"\\]{0,16})\(.*?\)\4")
    | ("(?:\\.|[^"\\\n])*")
    | (\x27(?:\\.|[^\x27\\\n])*\x27)
  }{ defined $1 ? "" : defined $2 ? ($2 =~ tr/\n//cdr) : $& }gsxe;
  return $text;
}

my $found = 0;
local $/ = "\0";
while (my $file = <STDIN>) {
  chomp $file;
  open(my $in, "-|", "unifdef", "-b", "-k", "-t", "-x2", @mac, $file) or die "unifdef: $!";
  my $text = do { local $/; <$in> };
  close($in);
  if ($? >> 8 == 2) {
    print "$file: unifdef could not read it\n";
    $found = 1;
    next;
  }
  my @lines = split /\n/, strip_comments($text), -1;
  for my $i (0 .. $#lines) {
    my @hits;
    for my $rule (@rules) {
      my ($re, $name) = @$rule;
      push @hits, $name // $1 if $lines[$i] =~ $re;
    }
    next unless @hits;
    (my $code = $lines[$i]) =~ s/^\s+|\s+$//g;
    print "$file:", $i + 1, ": Linux-only ", join(", ", @hits), ": $code\n";
    $found = 1;
  }
}
exit $found;
' && exit 0
status=$?
if ((status == 1)); then
  echo "portability: the lines above would not build on macOS; put them behind src/platform," \
       "or in a __linux__ branch with a portable alternative" >&2
fi
exit "$status"
