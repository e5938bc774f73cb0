// Drags data from outside the program onto an X window and drops it there,
// the way a file manager or a browser does: an XDND source of its own
// (version 5), speaking the protocol's client messages and answering the
// selection requests of the drop target. The real-window tests run without a
// window manager or a second program to drag from, so they drag with this.
//
// Usage: kelvory-test-drop WINDOW X Y TYPE DATA [TYPE DATA]...
//   WINDOW  the target's top-level window (the id as xdotool prints it)
//   X Y     where to drop, relative to that window
//   TYPE    a target type offered (text/uri-list, text/plain ...), DATA its bytes
//
// It prints one line of JSON and exits 0 once the target has answered (finished
// a drop it accepted, or refused it), 1 when it stops answering:
//   {"accepted":true,"action":"copy","requested":["text/uri-list"],"finished":true,"dropped":true}
// "accepted"/"action" are the target's last XdndStatus, "requested" every type
// the target asked for the data of, "dropped" its XdndFinished answer.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define MAX_TYPES 8
#define XDND_VERSION 5
#define STEP_MS 5000

static Display* display;
static Window source;
static Window target;
static int offered;
static Atom types[MAX_TYPES];
static const char* datas[MAX_TYPES];
static char requested[1024] = "";
static int accepted;
static Atom status_action = None;
static int finished;
static int dropped;
static int got_status;

static Atom atom(const char* name) { return XInternAtom(display, name, False); }

static long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

static void send_to_target(const char* type, long l1, long l2, long l3, long l4) {
  XEvent event = {0};
  event.xclient.type = ClientMessage;
  event.xclient.display = display;
  event.xclient.window = target;
  event.xclient.message_type = atom(type);
  event.xclient.format = 32;
  event.xclient.data.l[0] = (long)source;
  event.xclient.data.l[1] = l1;
  event.xclient.data.l[2] = l2;
  event.xclient.data.l[3] = l3;
  event.xclient.data.l[4] = l4;
  XSendEvent(display, target, False, NoEventMask, &event);
  XFlush(display);
}

static void note_request(Atom type) {
  char* name = XGetAtomName(display, type);
  if (name == NULL) return;
  if (strlen(requested) + strlen(name) + 4 < sizeof requested) {
    if (requested[0] != '\0') strcat(requested, ",");
    strcat(requested, "\"");
    strcat(requested, name);
    strcat(requested, "\"");
  }
  XFree(name);
}

// Answers one conversion of the XdndSelection: the data of an offered type,
// the list of types, or a refusal.
static void answer_request(XSelectionRequestEvent* request) {
  XEvent reply = {0};
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = display;
  reply.xselection.requestor = request->requestor;
  reply.xselection.selection = request->selection;
  reply.xselection.target = request->target;
  reply.xselection.time = request->time;
  reply.xselection.property = None;
  Atom property = request->property != None ? request->property : request->target;
  if (request->target == atom("TARGETS")) {
    Atom list[MAX_TYPES + 1];
    list[0] = atom("TARGETS");
    for (int i = 0; i < offered; ++i) list[i + 1] = types[i];
    XChangeProperty(display, request->requestor, property, XA_ATOM, 32, PropModeReplace,
                    (unsigned char*)list, offered + 1);
    reply.xselection.property = property;
  } else {
    for (int i = 0; i < offered; ++i) {
      if (types[i] != request->target) continue;
      note_request(request->target);
      XChangeProperty(display, request->requestor, property, request->target, 8, PropModeReplace,
                      (const unsigned char*)datas[i], (int)strlen(datas[i]));
      reply.xselection.property = property;
      break;
    }
  }
  XSendEvent(display, request->requestor, False, NoEventMask, &reply);
  XFlush(display);
}

// Handles what arrives until `done` holds or `ms` have passed; false on time-out.
static int pump(int (*done)(void), long ms) {
  long end = now_ms() + ms;
  for (;;) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == SelectionRequest) {
        answer_request(&event.xselectionrequest);
      } else if (event.type == ClientMessage && event.xclient.message_type == atom("XdndStatus")) {
        accepted = (event.xclient.data.l[1] & 1) != 0;
        status_action = (Atom)event.xclient.data.l[4];
        got_status = 1;
      } else if (event.type == ClientMessage && event.xclient.message_type == atom("XdndFinished")) {
        finished = 1;
        dropped = (event.xclient.data.l[1] & 1) != 0;
      }
    }
    if (done()) return 1;
    long left = end - now_ms();
    if (left <= 0) return 0;
    struct pollfd fd = {ConnectionNumber(display), POLLIN, 0};
    poll(&fd, 1, (int)(left < 50 ? left : 50));
  }
}

static int status_seen(void) { return got_status; }
static int finish_seen(void) { return finished; }

// A server time stamp, from a property change on our own window.
static Time server_time(void) {
  XChangeProperty(display, source, atom("KELVORY_TEST_DROP_TIME"), XA_STRING, 8, PropModeAppend, NULL, 0);
  for (;;) {
    XEvent event;
    XWindowEvent(display, source, PropertyChangeMask, &event);
    if (event.type == PropertyNotify) return event.xproperty.time;
  }
}

static const char* action_name(Atom action) {
  if (action == None) return "none";
  if (action == atom("XdndActionCopy")) return "copy";
  if (action == atom("XdndActionMove")) return "move";
  if (action == atom("XdndActionLink")) return "link";
  if (action == atom("XdndActionPrivate")) return "private";
  if (action == atom("XdndActionAsk")) return "ask";
  return "other";
}

int main(int argc, char** argv) {
  if (argc < 6 || (argc - 4) % 2 != 0 || (argc - 4) / 2 > MAX_TYPES) {
    fprintf(stderr, "usage: %s WINDOW X Y TYPE DATA [TYPE DATA]...\n", argv[0]);
    return 2;
  }
  display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "%s: cannot open the display\n", argv[0]);
    return 2;
  }
  target = (Window)strtoul(argv[1], NULL, 0);
  int x = atoi(argv[2]);
  int y = atoi(argv[3]);
  offered = (argc - 4) / 2;
  for (int i = 0; i < offered; ++i) {
    types[i] = atom(argv[4 + 2 * i]);
    datas[i] = argv[5 + 2 * i];
  }

  Atom type_found;
  int format;
  unsigned long count, after;
  unsigned char* aware = NULL;
  if (XGetWindowProperty(display, target, atom("XdndAware"), 0, 1, False, XA_ATOM, &type_found, &format,
                         &count, &after, &aware) != Success ||
      aware == NULL || count < 1) {
    fprintf(stderr, "%s: window %s takes no drops (no XdndAware)\n", argv[0], argv[1]);
    return 2;
  }
  long version = *(long*)aware;
  XFree(aware);
  if (version > XDND_VERSION) version = XDND_VERSION;

  source = XCreateSimpleWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(display, source, PropertyChangeMask);
  XChangeProperty(display, source, atom("XdndTypeList"), XA_ATOM, 32, PropModeReplace, (unsigned char*)types,
                  offered);
  Time time = server_time();
  XSetSelectionOwner(display, atom("XdndSelection"), source, time);

  int root_x, root_y;
  Window child;
  XTranslateCoordinates(display, target, DefaultRootWindow(display), x, y, &root_x, &root_y, &child);

  send_to_target("XdndEnter", (version << 24) | (offered > 3 ? 1 : 0), offered > 0 ? (long)types[0] : 0,
                 offered > 1 ? (long)types[1] : 0, offered > 2 ? (long)types[2] : 0);
  // Two positions, as a moving pointer gives them; each waits for its status.
  for (int step = 0; step < 2; ++step) {
    got_status = 0;
    send_to_target("XdndPosition", 0, ((long)(root_x + step) << 16) | (root_y & 0xffff), (long)time,
                   (long)atom("XdndActionCopy"));
    pump(status_seen, STEP_MS);
    if (!got_status) break;
  }

  int ok = 0;
  if (got_status && accepted) {
    send_to_target("XdndDrop", 0, (long)time, 0, 0);
    ok = pump(finish_seen, STEP_MS);
  } else {
    send_to_target("XdndLeave", 0, 0, 0, 0);
    pump(finish_seen, 300);  // a target may still ask for data meanwhile
    ok = got_status;
  }
  printf("{\"accepted\":%s,\"action\":\"%s\",\"requested\":[%s],\"finished\":%s,\"dropped\":%s}\n",
         accepted ? "true" : "false", action_name(status_action), requested, finished ? "true" : "false",
         dropped ? "true" : "false");
  XDestroyWindow(display, source);
  XCloseDisplay(display);
  return ok ? 0 : 1;
}
