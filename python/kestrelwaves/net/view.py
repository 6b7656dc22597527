"""What the network does, as the launcher shows it: the traffic read from the
air's capture as it grows (frames per link, retries, the last frames), and a
web page on loopback that draws the modules, their links and that traffic."""
import html
import http.server
import json
import math
import threading
from collections import Counter, deque

from . import capture
from .overview import other_text

LAST_FRAMES = 20
LAST_ROUTES = 10


def message_of(fr):
    """What stays the same over a message's hops: its MAC source and
    destination, courses and data (a relay lowers the hop counter), or None."""
    head = fr.link_header()
    if head is None:
        return None
    c1, c2, _, _, _, data = head
    return fr.src, fr.dst, c1, c2, data


class Traffic(threading.Thread):
    """Follows the capture: frames per link (transmitter, destination or 0
    for broadcast, by node number), retries per transmitter, the last frames.
    The transmitter is the node the air names (a relayed copy keeps the MAC
    source of its original), else the MAC source."""

    def __init__(self, path: str, net):
        super().__init__(daemon=True)
        self.tail = capture.Tail(path)
        self.node_of = {m.value("address"): m.node for m in net.modules}
        self.lock = threading.Lock()
        self.links = Counter()
        self.retries = Counter()
        self.last = deque(maxlen=LAST_FRAMES)
        self.routes = {}  # message -> its transmitters in order, the latest LAST_ROUTES
        self.fates = capture.Fates()
        self.first = None
        self.stopped = threading.Event()
        self.error = None

    def run(self):
        while not self.stopped.wait(0.2):
            try:
                self.take(self.tail.new())
            except capture.CaptureError as e:
                self.error = str(e)
                return

    def take(self, records):
        with self.lock:
            for rec in records:
                fr = capture.frame_of(*rec)
                if fr is None:
                    continue
                self.first = fr.time if self.first is None else self.first
                fr.time -= self.first
                self.fates.take(fr)
                if fr.kind == "data":
                    src = fr.device if fr.device is not None else \
                        self.node_of.get(fr.src, fr.src)
                    dst = 0 if fr.dst == capture.BROADCAST else self.node_of.get(fr.dst, fr.dst)
                    self.links[(src, dst)] += 1
                    if fr.fate == "retry":
                        self.retries[src] += 1
                    self.follow(fr, src, dst)
                # Without channel and RSSI: the air's own capture has neither.
                self.last.append(capture.line(fr, radio=False).strip())

    def follow(self, fr, src: int, dst: int):
        """The route of the frame's message: each transmitter once, in order."""
        key = message_of(fr)
        if key is None:
            return
        hops = self.routes.pop(key, None) or {"path": [], "to": dst,
                                              "data": capture.preview(key[4])}
        if src not in hops["path"]:
            hops["path"].append(src)
        self.routes[key] = hops  # the latest last
        while len(self.routes) > LAST_ROUTES:
            self.routes.pop(next(iter(self.routes)))

    def relayed(self):
        """The routes of relayed messages (more than one transmitter), the
        latest last: [{"path": [nodes...], "data"}], the path ending at the
        destination unless it is everyone."""
        out = []
        for hops in self.routes.values():
            if len(hops["path"]) < 2:
                continue
            path = list(hops["path"])
            if hops["to"] and hops["to"] not in path:
                path.append(hops["to"])
            out.append({"path": path, "data": hops["data"]})
        return out

    def state(self):
        with self.lock:
            return {"links": [[a, b, n] for (a, b), n in sorted(self.links.items())],
                    "retries": dict(self.retries), "last": list(self.last),
                    "routes": self.relayed()}

    def stop(self):
        self.stopped.set()


def layout(net):
    """(x, y) of every module: its position, or a circle; and of the other
    software the links name, in a row below the modules."""
    if net.placed():
        where = {m.node: m.position for m in net.modules}
    else:
        count = len(net.modules)
        radius = max(10.0, 4.0 * count)
        where = {m.node: (radius * math.cos(2 * math.pi * i / count - math.pi / 2),
                          radius * math.sin(2 * math.pi * i / count - math.pi / 2))
                 for i, m in enumerate(net.modules)}
    others = net.others()
    if others:
        xs = [p[0] for p in where.values()]
        ys = [p[1] for p in where.values()]
        span = max(max(xs) - min(xs), max(ys) - min(ys), 10.0)
        centre = (max(xs) + min(xs)) / 2
        step = max(max(xs) - min(xs), span) / len(others)
        for i, other in enumerate(others):
            # A quarter step off the centre: a link from a module above does
            # not run through the one below it.
            x = centre + (i - (len(others) - 1) / 2) * step + step / 4
            where[other] = (x, max(ys) + span / 3)
    return where


def static_of(net):
    """What the picture of a network draws that does not change: the modules
    where they are, the other software the links name, and the links."""
    where = layout(net)
    return {
        "modules": [{"node": m.node, "address": m.value("address"),
                     "destination": m.value("destination"), "x": where[m.node][0],
                     "y": where[m.node][1], "port": m.port} for m in net.modules],
        "others": [{"party": o, "label": other_text(o), "x": where[o][0], "y": where[o][1]}
                   for o in net.others()],
        "links": [{"a": link.a, "b": link.b, "one_way": link.one_way, "rssi": link.rssi,
                   "loss": link.loss} for link in net.links()],
    }


def state_of(static, report, traffic, ended: bool = False):
    """The page's state: static_of's, the air's statistics of each module
    (report, as programs.parse_report gives it) and the traffic
    (Traffic.state())."""
    out = dict(static)
    nodes = (report or {}).get("nodes", {})
    out["modules"] = [dict(m, stats=dict(nodes.get(m["node"], {}), retried=traffic.get(
        "retries", {}).get(m["node"], 0))) for m in static["modules"]]
    out["traffic"] = traffic.get("links", [])
    out["last"] = traffic.get("last", [])
    out["routes"] = traffic.get("routes", [])
    out["ended"] = ended
    return out


def busy_links(state):
    """The frames over each link of the state, as the page counts them: for
    the other end, broadcasts, and frames for a node the transmitter has no
    link to (a relay beyond carries them on)."""
    frames, near, beyond = {}, {}, Counter()
    for link in state["links"]:
        near.setdefault(link["a"], set()).add(link["b"])
        if not link["one_way"]:
            near.setdefault(link["b"], set()).add(link["a"])
    for a, b, n in state["traffic"]:
        frames[(a, b)] = n
        if b != 0 and b not in near.get(a, ()):
            beyond[a] += n

    def sent(a, b):
        return frames.get((a, b), 0) + frames.get((a, 0), 0) + beyond[a]
    return [sent(link["a"], link["b"]) + (0 if link["one_way"] else sent(link["b"], link["a"]))
            for link in state["links"]]


def picture(state, width: int = 1000, height: int = 700) -> str:
    """The state as an SVG picture, drawn as the page draws it: modules,
    links (thicker with their frames), the latest relayed route, and each
    module's counts."""
    others = state.get("others", [])
    xs = [m["x"] for m in state["modules"] + others]
    ys = [m["y"] for m in state["modules"] + others]
    x0, y0 = min(xs), min(ys)
    k = min((width - 160) / max(max(xs) - x0, 1), (height - 120) / max(max(ys) - y0, 1))
    at = {m["node"]: (60 + (m["x"] - x0) * k, 40 + (m["y"] - y0) * k) for m in state["modules"]}
    at.update({o["party"]: (60 + (o["x"] - x0) * k, 40 + (o["y"] - y0) * k) for o in others})
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
           'font-family="sans-serif" font-size="11">' % (width, height),
           '<rect width="100%" height="100%" fill="#fafafa"/>']
    for link, n in zip(state["links"], busy_links(state)):
        (ax, ay), (bx, by) = at[link["a"]], at[link["b"]]
        about = "%s dBm%s%s" % (link["rssi"], ", %d %% lost" % round(link["loss"] * 100)
                                if link["loss"] else "", ", %d frames" % n if n else "")
        out.append('<line x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="%s" stroke-width="%.2f"'
                   '%s data-link="%s"><title>%s</title></line>'
                   % (ax, ay, bx, by, "#d60" if n else "#8aa", 1 + min(6, math.log2(1 + n)),
                      ' stroke-dasharray="6 3"' if link["one_way"] else "",
                      html.escape("%s%s%s" % (link["a"], ">" if link["one_way"] else "-",
                                              link["b"])),
                      html.escape(about)))
        if len(state["links"]) <= 60:
            out.append('<text x="%.1f" y="%.1f" fill="#566">%s</text>'
                       % ((ax + bx) / 2, (ay + by) / 2 - 3, html.escape(about)))
    routes = [r for r in state["routes"] if all(n in at for n in r["path"])]
    if routes:
        path = routes[-1]["path"]
        out.append('<polyline points="%s" fill="none" stroke="#1a4" stroke-width="4" '
                   'stroke-opacity="0.6" data-route="%s"/>'
                   % (" ".join("%.1f,%.1f" % at[n] for n in path),
                      "&gt;".join(map(str, path))))
    few = len(state["modules"]) <= 20  # the counts beside each, else on hover
    for m in state["modules"]:
        x, y = at[m["node"]]
        st = m["stats"]
        label = "%d%s" % (m["node"], " (%d)" % m["address"] if m["address"] != m["node"] else "")
        counts = "sent %s, received %s, retried %s" % (st.get("sent", "-"),
                                                       st.get("delivered", "-"), st["retried"])
        out.append('<g data-node="%d"><title>%s</title><circle cx="%.1f" cy="%.1f" r="11" '
                   'fill="#2a6ebb" stroke="#fff" stroke-width="2"/><text x="%.1f" y="%.1f">%s'
                   '</text>%s</g>' % (m["node"], counts, x, y, x + 13, y + 4, label,
                                      '<text x="%.1f" y="%.1f" fill="#444">%s</text>'
                                      % (x + 13, y + 17, counts) if few else ""))
    for o in others:  # other software: a square, named as the file names it
        x, y = at[o["party"]]
        out.append('<g data-other="%s"><title>other software</title><rect x="%.1f" y="%.1f" '
                   'width="18" height="18" fill="#999" stroke="#fff" stroke-width="2"/>'
                   '<text x="%.1f" y="%.1f">%s</text></g>'
                   % (html.escape(str(o["party"])), x - 9, y - 9, x + 13, y + 4,
                      html.escape(o["label"])))
    for i, r in enumerate(routes):
        out.append('<text x="10" y="%d" font-family="monospace">%s</text>'
                   % (height - 12 - 14 * (len(routes) - 1 - i),
                      html.escape(" > ".join(map(str, r["path"])) + "  " + r["data"])))
    out.append("</svg>")
    return "\n".join(out) + "\n"


class View:
    """The page and its state on http://127.0.0.1:PORT/ (0: any free port)."""

    def __init__(self, port: int, net, launcher):
        self.net = net
        self.launcher = launcher
        self.static = static_of(net)
        view = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                # Only a page opened at the address printed: a page of another
                # site that a browser resolves to 127.0.0.1 (DNS rebinding)
                # names its own host.
                if self.headers.get("Host") not in view.hosts:
                    self.send_error(403, "open the view at " + view.url)
                    return
                if self.path == "/":
                    body, kind = PAGE.encode(), "text/html; charset=utf-8"
                elif self.path == "/state":
                    body, kind = json.dumps(view.state()).encode(), "application/json"
                else:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass  # the launcher's terminal is for the network

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.server.daemon_threads = True
        port = self.server.server_address[1]
        self.url = "http://127.0.0.1:%d/" % port
        self.hosts = {"127.0.0.1:%d" % port, "localhost:%d" % port}
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def state(self):
        traffic = self.launcher.traffic.state() if self.launcher.traffic else {}
        return state_of(self.static, self.launcher.stats.report, traffic,
                        bool(getattr(self.launcher, "ended", False)))

    def close(self):
        self.server.shutdown()
        self.server.server_close()


PAGE = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Kestrelwaves network</title>
<style>
body { font: 14px sans-serif; margin: 0; display: flex; background: #fafafa; }
#map { flex: 1; height: 100vh; }
#side { width: 430px; padding: 8px 12px; overflow: auto; height: 100vh; box-sizing: border-box;
        border-left: 1px solid #ccc; background: #fff; }
.link { stroke: #8aa; } .link.busy { stroke: #d60; }
.route { fill: none; stroke: #1a4; stroke-width: 4; stroke-opacity: 0.6; }
#routes { font: 12px monospace; white-space: pre; } #ended { color: #a40; }
.module circle { fill: #2a6ebb; stroke: #fff; stroke-width: 2; }
.module text, .other text, .rssi { font-size: 11px; } .module text { fill: #000; }
.other rect { fill: #999; stroke: #fff; stroke-width: 2; }
.rssi { fill: #566; }
table { border-collapse: collapse; font-size: 12px; }
td, th { padding: 1px 6px; text-align: right; }
#last { font: 11px monospace; white-space: pre; }
</style></head>
<body><svg id="map"></svg>
<div id="side"><div id="ended"></div><h3>Modules</h3><table id="modules"></table>
<h3>Routes of relayed messages</h3><div id="routes"></div><h3>Last frames</h3>
<div id="last"></div></div>
<script>
const NS = "http://www.w3.org/2000/svg";
function el(name, attrs, parent) {
  const e = document.createElementNS(NS, name);
  for (const k in attrs) e.setAttribute(k, attrs[k]);
  parent.appendChild(e);
  return e;
}
function draw(s) {
  const svg = document.getElementById("map");
  svg.innerHTML = "";
  const w = svg.clientWidth || 800, h = svg.clientHeight || 600;
  const others = s.others || [], all = s.modules.concat(others);
  const xs = all.map(m => m.x), ys = all.map(m => m.y);
  const x0 = Math.min(...xs), x1 = Math.max(...xs), y0 = Math.min(...ys), y1 = Math.max(...ys);
  const k = Math.min((w - 80) / Math.max(x1 - x0, 1), (h - 80) / Math.max(y1 - y0, 1));
  const at = {};
  for (const m of s.modules) at[m.node] = [40 + (m.x - x0) * k, 40 + (m.y - y0) * k];
  for (const o of others) at[o.party] = [40 + (o.x - x0) * k, 40 + (o.y - y0) * k];
  const frames = {}, near = {}, beyond = {};
  for (const l of s.links) {
    (near[l.a] = near[l.a] || new Set()).add(l.b);
    if (!l.one_way) (near[l.b] = near[l.b] || new Set()).add(l.a);
  }
  for (const [a, b, n] of s.traffic) {
    frames[a + "-" + b] = n;
    if (b !== 0 && !(near[a] && near[a].has(b))) beyond[a] = (beyond[a] || 0) + n;
  }
  for (const l of s.links) {
    const [ax, ay] = at[l.a], [bx, by] = at[l.b];
    // Frames for the other end, and those that go over every link of their
    // transmitter: broadcasts, and frames for a node it has no link to (a
    // relay beyond carries them on).
    const from = (a, b) => (frames[a + "-" + b] || 0) + (frames[a + "-0"] || 0)
      + (beyond[a] || 0);
    const n = from(l.a, l.b) + (l.one_way ? 0 : from(l.b, l.a));
    const line = el("line", {x1: ax, y1: ay, x2: bx, y2: by, "class": "link" + (n ? " busy" : ""),
                             "stroke-width": 1 + Math.min(6, Math.log2(1 + n)),
                             "stroke-dasharray": l.one_way ? "6 3" : "none",
                             "data-link": l.a + (l.one_way ? ">" : "-") + l.b}, svg);
    const about = l.a + (l.one_way ? " > " : " - ") + l.b + ": " + l.rssi + " dBm"
      + (l.loss ? ", " + Math.round(l.loss * 100) + " % lost" : "")
      + (n ? ", " + n + " frames" : "");
    el("title", {}, line).textContent = about;  // on hover, where labels would crowd
    if (s.links.length <= 60) {
      const t = el("text", {x: (ax + bx) / 2, y: (ay + by) / 2 - 3, "class": "rssi"}, svg);
      t.textContent = about.slice(about.indexOf(": ") + 2);
    }
  }
  // The latest relayed message's route, hop by hop, over the links.
  const latest = s.routes[s.routes.length - 1];
  if (latest && latest.path.every(n => at[n])) {
    el("polyline", {points: latest.path.map(n => at[n].join(",")).join(" "), "class": "route",
                    "data-route": latest.path.join(">")}, svg);
  }
  for (const m of s.modules) {
    const g = el("g", {"class": "module", "data-node": m.node}, svg);
    el("circle", {cx: at[m.node][0], cy: at[m.node][1], r: 11}, g);
    const t = el("text", {x: at[m.node][0] + 13, y: at[m.node][1] + 4}, g);
    t.textContent = m.node + (m.address !== m.node ? " (" + m.address + ")" : "");
  }
  for (const o of others) {  // other software: a square, named as the file names it
    const g = el("g", {"class": "other", "data-other": o.party}, svg);
    el("title", {}, g).textContent = "other software";
    el("rect", {x: at[o.party][0] - 9, y: at[o.party][1] - 9, width: 18, height: 18}, g);
    el("text", {x: at[o.party][0] + 13, y: at[o.party][1] + 4}, g).textContent = o.label;
  }
  const rows = ["<tr><th>node</th><th>to</th><th>sent</th><th>received</th><th>retried</th>"
                + "<th>lost</th><th>collided</th></tr>"];
  for (const m of s.modules) {
    const st = m.stats;
    rows.push("<tr data-node='" + m.node + "'><td>" + m.node + "</td><td>"
              + (m.destination === 65535 ? "all" : m.destination) + "</td><td>"
              + (st.sent ?? "-") + "</td><td>" + (st.delivered ?? "-") + "</td><td>"
              + st.retried + "</td><td>" + (st.lost ?? "-") + "</td><td>"
              + (st.collided ?? "-") + "</td></tr>");
  }
  document.getElementById("modules").innerHTML = rows.join("");
  document.getElementById("last").textContent = s.last.join("\\n");
  document.getElementById("routes").textContent =
    s.routes.map(r => r.path.join(" > ") + "  " + r.data).join("\\n") || "none yet";
  document.getElementById("ended").textContent =
    s.ended ? "The run has ended: its last state; Ctrl-C ends the launcher." : "";
}
async function update() {
  try { draw(await (await fetch("/state")).json()); } catch (e) {}
  setTimeout(update, 500);
}
update();
</script></body></html>
"""
