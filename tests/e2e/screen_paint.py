"""What a user sees on the X screen: a program's window, and whether its page has been painted.

The page can be complete in the DOM seconds before the screen shows it (the web process draws,
the window draws, the X server copies; on a busy machine each step waits its turn). Pictures and
start-up figures therefore come from the X server itself, read with Xlib through ctypes (no
extra package): the window of a process (its `_NET_WM_PID` among the window manager's clients)
and the pixels of its area on the root window.

`wait_painted` polls those pixels until the area is not blank, differs from a given picture and
holds still; `page_painted` first waits for the page's own text and an animation frame after it
(WebDriver), then for the screen. Every wait is bounded.
"""

import ctypes
import ctypes.util
import hashlib
import time
from collections import Counter

_ANY_PROPERTY_TYPE = 0
_XA_CARDINAL = 6
_XA_WINDOW = 33
_IS_VIEWABLE = 2
_Z_PIXMAP = 2
_ALL_PLANES = 0xFFFFFFFFFFFFFFFF


class _ImageFuncs(ctypes.Structure):
    _fields_ = [("create_image", ctypes.c_void_p),
                ("destroy_image", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)),
                ("get_pixel", ctypes.c_void_p), ("put_pixel", ctypes.c_void_p),
                ("sub_image", ctypes.c_void_p), ("add_pixel", ctypes.c_void_p)]


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int), ("red_mask", ctypes.c_ulong),
                ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong),
                ("obdata", ctypes.c_void_p), ("f", _ImageFuncs)]


class _WindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("border_width", ctypes.c_int), ("depth", ctypes.c_int),
                ("visual", ctypes.c_void_p), ("root", ctypes.c_ulong), ("class_", ctypes.c_int),
                ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
                ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
                ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


_x11 = None
# The default Xlib error handler ends the process: a window that goes away between two
# requests must only make that request fail.
_ERROR_HANDLER_TYPE = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
_ignore_errors = _ERROR_HANDLER_TYPE(lambda display, event: 0)


def _lib():
    global _x11
    if _x11 is None:
        lib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        lib.XOpenDisplay.restype = ctypes.c_void_p
        lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        lib.XDefaultRootWindow.restype = ctypes.c_ulong
        lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        lib.XInternAtom.restype = ctypes.c_ulong
        lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        lib.XGetWindowProperty.argtypes = [
            ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
            ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
            ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
            ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
        lib.XFree.argtypes = [ctypes.c_void_p]
        lib.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                             ctypes.POINTER(_WindowAttributes)]
        lib.XTranslateCoordinates.argtypes = [
            ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
            ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
            ctypes.POINTER(ctypes.c_ulong)]
        lib.XGetImage.restype = ctypes.POINTER(_XImage)
        lib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                  ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.XSetErrorHandler(_ignore_errors)
        _x11 = lib
    return _x11


class Picture:
    """The pixels of one area of the screen (32-bit pixels), with a digest to compare."""

    SAMPLE = 7  # every 7th pixel: cheap, and no text line or border falls between samples

    def __init__(self, width, height, data):
        self.width, self.height, self.data = width, height, data
        self.digest = hashlib.blake2b(data, digest_size=16).digest()
        self._samples = memoryview(data).cast("I")[::self.SAMPLE]

    def blank(self):
        """True while the area shows no content: (nearly) one colour, as an unpainted view does.
        A page has text, borders and shades; 1 % of the area off the main colour is enough."""
        pixels = self._samples
        if not len(pixels):
            return True
        counts = Counter(pixels)
        main = counts.most_common(1)[0][1]
        return len(counts) < 4 or len(pixels) - main < len(pixels) // 100

    def differs(self, other):
        return other is None or self.digest != other.digest

    def changed_share(self, other):
        """The share of (sampled) pixels that differ from `other` (1.0 for another size)."""
        if other is None or len(other._samples) != len(self._samples):
            return 1.0
        if not self.differs(other):
            return 0.0
        differing = sum(1 for a, b in zip(self._samples, other._samples) if a != b)
        return differing / max(1, len(self._samples))


class XScreen:
    """One connection to an X display (`:N`)."""

    def __init__(self, display):
        self._x = _lib()
        self._dpy = self._x.XOpenDisplay(display.encode())
        if not self._dpy:
            raise OSError("cannot open X display %s" % display)
        self._root = self._x.XDefaultRootWindow(self._dpy)
        self._clients = self._x.XInternAtom(self._dpy, b"_NET_CLIENT_LIST", 0)
        self._wm_pid = self._x.XInternAtom(self._dpy, b"_NET_WM_PID", 0)

    def close(self):
        if self._dpy:
            self._x.XCloseDisplay(self._dpy)
            self._dpy = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _property(self, window, atom, kind, count):
        actual, fmt = ctypes.c_ulong(), ctypes.c_int()
        items, after, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        status = self._x.XGetWindowProperty(self._dpy, window, atom, 0, count, 0, kind,
                                            ctypes.byref(actual), ctypes.byref(fmt),
                                            ctypes.byref(items), ctypes.byref(after),
                                            ctypes.byref(data))
        if status != 0 or not data.value:
            return []
        try:
            if fmt.value != 32:
                return []
            return list((ctypes.c_ulong * items.value).from_address(data.value))
        finally:
            self._x.XFree(data)

    def window_of(self, pid):
        """(x, y, width, height) on the screen of the viewable managed window of `pid`, or None
        (no such window yet)."""
        for window in self._property(self._root, self._clients, _XA_WINDOW, 4096):
            if self._property(window, self._wm_pid, _XA_CARDINAL, 1) != [pid]:
                continue
            attrs = _WindowAttributes()
            if not self._x.XGetWindowAttributes(self._dpy, window, ctypes.byref(attrs)):
                continue
            if attrs.map_state != _IS_VIEWABLE or attrs.width <= 1 or attrs.height <= 1:
                continue
            x, y, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
            if not self._x.XTranslateCoordinates(self._dpy, window, self._root, 0, 0,
                                                 ctypes.byref(x), ctypes.byref(y),
                                                 ctypes.byref(child)):
                continue
            return (x.value, y.value, attrs.width, attrs.height)
        return None

    def grab(self, area):
        """The screen's pixels in `area` (x, y, width, height) as a Picture, or None."""
        x, y, width, height = area
        image = self._x.XGetImage(self._dpy, self._root, x, y, width, height, _ALL_PLANES,
                                  _Z_PIXMAP)
        if not image:
            return None
        try:
            img = image.contents
            if img.bits_per_pixel != 32:
                raise OSError("expected a 32-bit screen, found %d bits per pixel" %
                              img.bits_per_pixel)
            row = img.width * 4
            raw = ctypes.string_at(img.data, img.bytes_per_line * img.height)
            if img.bytes_per_line != row:
                raw = b"".join(raw[i * img.bytes_per_line:i * img.bytes_per_line + row]
                               for i in range(img.height))
            return Picture(img.width, img.height, raw)
        finally:
            image.contents.f.destroy_image(image)


class NotPainted(AssertionError):
    pass


# A spinner, a blinking caret or a ticking clock keeps changing a small part of a settled page.
SETTLED_CHANGE = 0.005


def wait_painted(screen, area, baseline=None, timeout=30.0, still=0.3, interval=0.02,
                 clock=time.monotonic):
    """Polls `area` until it is not blank, differs from `baseline` (a Picture, or None) and has
    held still for `still` seconds (less than SETTLED_CHANGE of it changing) -> (time it first
    showed that content, time it held still, the Picture). Raises NotPainted after `timeout`
    seconds."""
    deadline = clock() + timeout
    shown_at, last = None, None
    while True:
        now = clock()
        picture = screen.grab(area)
        if picture is not None and not picture.blank() and picture.differs(baseline):
            if last is None or picture.changed_share(last) > SETTLED_CHANGE:
                last, shown_at = picture, now
            elif now - shown_at >= still:
                return shown_at, now, picture
        else:
            last, shown_at = None, None
        if now >= deadline:
            raise NotPainted("the window's area showed no settled new content within %.0fs" %
                             timeout)
        time.sleep(interval)


# Resolves after the frame that follows the current DOM has been produced (two animation
# frames: the first runs before that frame is drawn, the second after it).
NEXT_FRAME = ("const done = arguments[arguments.length - 1];"
              "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")


def page_painted(wd, screen, pid, text, baseline=None, timeout=30.0):
    """Waits until the page shows `text` in its DOM, a frame has been drawn after it, and the
    window of `pid` shows new settled content on the X screen -> the Picture seen."""
    deadline = time.monotonic() + timeout
    wd.wait_for(lambda d: text in (d.page_text() or ""), timeout,
                "the page to show %r" % text)
    wd.execute_async(NEXT_FRAME, timeout=max(5.0, deadline - time.monotonic()))
    area = None
    while area is None:
        area = screen.window_of(pid)
        if area is None:
            if time.monotonic() >= deadline:
                raise NotPainted("no window of process %d on the screen" % pid)
            time.sleep(0.05)
    _, _, picture = wait_painted(screen, area, baseline,
                                 timeout=max(1.0, deadline - time.monotonic()))
    return picture
