// A stand-in for another application that takes files dropped on it, as a DAW's track area does:
// a plain X window of its own process that speaks the receiving side of the XDND protocol and
// nothing else. It prints "ready" once its window shows, then one line "drop <URI list>" for
// the first drop (the list's line breaks written as spaces), "leave" whenever a drag leaves it
// without dropping, and ends after the drop or after 30 seconds.
//
// Usage: xdnd_drop_target X Y WIDTH HEIGHT

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace
{
struct Atoms
{
    explicit Atoms(Display* d) :
        aware(XInternAtom(d, "XdndAware", False)), enter(XInternAtom(d, "XdndEnter", False)),
        position(XInternAtom(d, "XdndPosition", False)),
        status(XInternAtom(d, "XdndStatus", False)), leave(XInternAtom(d, "XdndLeave", False)),
        drop(XInternAtom(d, "XdndDrop", False)), finished(XInternAtom(d, "XdndFinished", False)),
        selection(XInternAtom(d, "XdndSelection", False)),
        copy(XInternAtom(d, "XdndActionCopy", False)),
        uriList(XInternAtom(d, "text/uri-list", False)),
        property(XInternAtom(d, "VELMORA_DROPPED", False))
    {
    }
    Atom aware, enter, position, status, leave, drop, finished, selection, copy, uriList, property;
};

void sendToSource(Display* d, Window source, Window self, Atom type, long l1, long l4)
{
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.display = d;
    e.xclient.window = source;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(self);
    e.xclient.data.l[1] = l1;
    e.xclient.data.l[4] = l4;
    XSendEvent(d, source, False, NoEventMask, &e);
    XFlush(d);
}

std::string droppedText(Display* d, Window self, Atom property)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    std::string text;
    if (XGetWindowProperty(d, self, property, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                           &count, &left, &data)
            == Success
        && data != nullptr)
    {
        text.assign(reinterpret_cast<const char*>(data), count * size_t(format / 8));
        XFree(data);
    }
    for (char& c : text)
        if (c == '\r' || c == '\n')
            c = ' ';
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 5)
    {
        std::fprintf(stderr, "usage: xdnd_drop_target X Y WIDTH HEIGHT\n");
        return 2;
    }
    alarm(30);
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr)
    {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    const Atoms atoms(d);
    const int screen = DefaultScreen(d);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True; // stays where it is put, with or without a window manager
    attributes.background_pixel = 0x808080;
    attributes.event_mask = StructureNotifyMask | PropertyChangeMask;
    const Window self = XCreateWindow(
        d, RootWindow(d, screen), std::atoi(argv[1]), std::atoi(argv[2]),
        unsigned(std::atoi(argv[3])), unsigned(std::atoi(argv[4])), 0, CopyFromParent, InputOutput,
        CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
    const long version = 5;
    XChangeProperty(d, self, atoms.aware, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&version), 1);
    XMapRaised(d, self);

    Window source = None;
    for (;;)
    {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == MapNotify)
        {
            std::printf("ready\n");
            std::fflush(stdout);
        }
        else if (e.type == ClientMessage)
        {
            const auto& m = e.xclient;
            if (m.message_type == atoms.enter)
                source = Window(m.data.l[0]);
            else if (m.message_type == atoms.position)
                // Accepts the drop as a copy, and asks for every position while the drag is over
                // it.
                sendToSource(d, Window(m.data.l[0]), self, atoms.status, 3, long(atoms.copy));
            else if (m.message_type == atoms.leave)
            {
                std::printf("leave\n");
                std::fflush(stdout);
            }
            else if (m.message_type == atoms.drop)
            {
                source = Window(m.data.l[0]);
                XConvertSelection(d, atoms.selection, atoms.uriList, atoms.property, self,
                                  Time(m.data.l[2]));
            }
        }
        else if (e.type == SelectionNotify && e.xselection.selection == atoms.selection)
        {
            const bool received = e.xselection.property != None;
            const std::string text = received ? droppedText(d, self, atoms.property) : "";
            sendToSource(d, source, self, atoms.finished, received ? 1 : 0, long(atoms.copy));
            std::printf("drop %s\n", text.c_str());
            std::fflush(stdout);
            break;
        }
    }
    XSync(d, False);
    XCloseDisplay(d);
    return 0;
}
