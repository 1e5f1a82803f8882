// Holds a grab of one key combination on the root window until killed, as another program that
// owns the shortcut would: grab_key <keysym> <modifier mask>. Prints "grabbed" once it holds it.
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 1;
  KeyCode code = XKeysymToKeycode(display, XStringToKeysym(argv[1]));
  unsigned modifiers = static_cast<unsigned>(std::atoi(argv[2]));
  for (unsigned extra : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
    XGrabKey(display, code, modifiers | extra, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
  XSync(display, False);
  std::printf("grabbed\n");
  std::fflush(stdout);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
  }
}
