#!/usr/bin/env python3
"""Writes src/console/TWKVectorIconsData.cpp: the fifteen built-in icons as absolute SVG path data (M, L, C, Q, Z)
in the 128 x 128 design space (y down).

Each icon is drawn from a few simple shapes; segments are then split (lines at their middle, curves by de Casteljau,
which leaves the outline unchanged) until the icon has its required number of lines, cubic and quadratic segments,
and the free parts are scaled into the icon's design extent. Coordinates that are fixed (the zig-zag corners, the
dash rows, the cloud arrow, the horizon line, the cell rectangle) are kept exactly.

    python3 scripts/gen-vector-icons.py > src/console/TWKVectorIconsData.cpp
"""
import math

K = 0.5522847498  # circle by four cubics


class Sub:
    def __init__(self, start, closed=False, fixed=False):
        self.start = start
        self.segs = []  # ('L', [p]) | ('C', [c1, c2, p]) | ('Q', [c, p])
        self.closed = closed
        self.fixed = fixed

    def L(self, *p):
        self.segs.append(('L', [p]))
        return self

    def C(self, c1, c2, p):
        self.segs.append(('C', [c1, c2, p]))
        return self

    def Q(self, c, p):
        self.segs.append(('Q', [c, p]))
        return self

    def points(self):
        pts = [self.start]
        for _, ps in self.segs:
            pts += ps
        return pts


def ellipse(cx, cy, rx, ry, angle=0.0, closed=True, fixed=False):
    ca, sa = math.cos(angle), math.sin(angle)

    def r(x, y):
        return (cx + x * ca - y * sa, cy + x * sa + y * ca)

    s = Sub(r(rx, 0), closed, fixed)
    s.C(r(rx, K * ry), r(K * rx, ry), r(0, ry))
    s.C(r(-K * rx, ry), r(-rx, K * ry), r(-rx, 0))
    s.C(r(-rx, -K * ry), r(-K * rx, -ry), r(0, -ry))
    s.C(r(K * rx, -ry), r(rx, -K * ry), r(rx, 0))
    return s


def polyline(points, closed=False, fixed=False):
    s = Sub(points[0], closed, fixed)
    for p in points[1:]:
        s.L(*p)
    return s


def curve_line(a, b, bend=0.0):
    """A cubic from a to b bowed sideways by `bend`."""
    dx, dy = b[0] - a[0], b[1] - a[1]
    nx, ny = -dy, dx
    c1 = (a[0] + dx / 3 + nx * bend, a[1] + dy / 3 + ny * bend)
    c2 = (a[0] + 2 * dx / 3 + nx * bend, a[1] + 2 * dy / 3 + ny * bend)
    return (c1, c2, b)


def lerp(a, b, t):
    return (a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t)


def split(kind, start, ps):
    if kind == 'L':
        m = lerp(start, ps[0], 0.5)
        return [('L', [m]), ('L', [ps[0]])]
    if kind == 'Q':
        c, p = ps
        a, b = lerp(start, c, 0.5), lerp(c, p, 0.5)
        m = lerp(a, b, 0.5)
        return [('Q', [a, m]), ('Q', [b, p])]
    c1, c2, p = ps
    a, b, c = lerp(start, c1, 0.5), lerp(c1, c2, 0.5), lerp(c2, p, 0.5)
    d, e = lerp(a, b, 0.5), lerp(b, c, 0.5)
    m = lerp(d, e, 0.5)
    return [('C', [a, d, m]), ('C', [e, c, p])]


def length(start, ps):
    pts = [start] + ps
    return sum(math.dist(pts[i], pts[i + 1]) for i in range(len(pts) - 1))


def pad(subs, kind, target):
    count = sum(1 for s in subs for k, _ in s.segs if k == kind)
    assert count <= target, (kind, count, target)
    while count < target:
        best = None
        for s in subs:
            cur = s.start
            for i, (k, ps) in enumerate(s.segs):
                if k == kind:
                    ln = length(cur, ps)
                    if best is None or ln > best[0]:
                        best = (ln, s, i, cur)
                cur = ps[-1]
        _, s, i, cur = best
        k, ps = s.segs[i]
        s.segs[i:i + 1] = split(k, cur, ps)
        count += 1


def fit(subs, box):
    """Scales the free subpaths so that their points, control points included, span box (x0, x1, y0, y1)."""
    free = [s for s in subs if not s.fixed]
    pts = [p for s in free for p in s.points()]
    x0, x1 = min(p[0] for p in pts), max(p[0] for p in pts)
    y0, y1 = min(p[1] for p in pts), max(p[1] for p in pts)
    bx0, bx1, by0, by1 = box

    def m(p):
        return (bx0 + (p[0] - x0) * (bx1 - bx0) / (x1 - x0), by0 + (p[1] - y0) * (by1 - by0) / (y1 - y0))

    for s in free:
        s.start = m(s.start)
        s.segs = [(k, [m(p) for p in ps]) for k, ps in s.segs]


def num(v):
    t = f"{v:.3f}".rstrip('0').rstrip('.')
    return '0' if t in ('-0', '') else t


def data(subs):
    out = []
    for s in subs:
        out.append(f"M{num(s.start[0])} {num(s.start[1])}")
        for k, ps in s.segs:
            out.append(k + ' '.join(f"{num(p[0])} {num(p[1])}" for p in ps))
        if s.closed:
            out.append('Z')
    return ' '.join(out)


def build(subs, lines, cubics, quads, box=None):
    pad(subs, 'L', lines)
    pad(subs, 'C', cubics)
    pad(subs, 'Q', quads)
    if box is not None:
        fit(subs, box)
    return subs


icons = {}

# A box seen from a corner with seven rays fanning out above it.
box = [polyline([(40, 70), (64, 58), (88, 70), (88, 100), (64, 112), (40, 100)], closed=True),
       polyline([(64, 82), (64, 112)]),
       polyline([(40, 70), (64, 82), (88, 70)])]
rays = []
for i in range(7):
    a = math.radians(-90 + (i - 3) * 24)
    cx, cy = 64 + 38 * math.cos(a), 62 + 36 * math.sin(a)
    rays.append(ellipse(cx, cy, 7, 2.6, a))
icons['TWKCreateBoxRaysPath'] = (build(box + rays, 8, 44, 0, (23.9, 104.1, 17.7, 112.0)), False)

# A switch plate: double frame, lever on a base, OFF on the lever.
sw = [polyline([(44, 13), (84, 13), (84, 115), (44, 115)], closed=True),
      polyline([(50, 19), (78, 19), (78, 109), (50, 109)], closed=True),
      Sub((56, 30), True).L(72, 30).C((75, 30), (76, 32), (76, 35)).L(76, 62).C((76, 65), (75, 66), (72, 66))
      .L(56, 66).C((53, 66), (52, 65), (52, 62)).L(52, 35).C((52, 32), (53, 30), (56, 30)),
      ellipse(64, 88, 12, 8),
      ellipse(58, 40, 3, 4.5),
      polyline([(65, 44), (65, 36), (69, 36)]), polyline([(65, 40), (68, 40)]),
      polyline([(71, 44), (71, 36), (75, 36)]), polyline([(71, 40), (74, 40)])]
sw += [polyline([(55, 50 + 2 * i), (73, 50 + 2 * i)]) for i in range(8)]
icons['TWKCreateSwitchOffPath'] = (build(sw, 42, 38, 0, (43.2, 84.8, 12.8, 115.2)), False)

# Lettering: "c", "i" and the digit 8.
c = Sub((100, 112)).C((94, 104), (76, 104), (72, 118)).C((68, 132), (76, 146), (88, 146)).C((94, 146), (98, 144), (101, 139))
i_stem = polyline([(115, 118), (115, 146)])
i_dot = Sub((113, 104)).Q((115, 101), (117, 104)).Q((118, 106), (115, 107)).Q((112, 106), (114, 104))
eight_top = ellipse(150, 114, 13, 13)
eight_bottom = ellipse(150, 137, 16, 13)
icons['TWKCreateLetteringPath'] = (build([c, i_stem, i_dot, eight_top, eight_bottom], 1, 58, 3,
                                         (59.6, 196.4, 98.8, 156.1)), True)

# Wings: a long tapering body, a two-lobed shape above it and a small dot.
body = Sub((28, 60), True).C((50, 58), (80, 70), (102, 104)).C((78, 84), (48, 74), (30, 66)).C((27, 64), (26, 61), (28, 60))
lobes = Sub((44, 58), True).C((40, 40), (46, 24), (58, 24)).C((66, 24), (68, 34), (64, 42)).C((70, 30), (84, 30), (86, 42)) \
    .C((88, 54), (76, 64), (64, 66)).C((56, 66), (48, 64), (44, 58))
dot = ellipse(92, 56, 5, 5)
icons['TWKCreateWingsPath'] = (build([body, lobes, dot], 0, 25, 0, (26.9, 102.6, 22.6, 105.6)), False)

# An upright rocket.
rb = Sub((64, 16), True).C((76, 26), (80, 44), (80, 62)).L(80, 96).L(48, 96).L(48, 62).C((48, 44), (52, 26), (64, 16))
fin_l = Sub((48, 70), True).L(24, 100).L(48, 92).C((46, 86), (46, 78), (48, 70))
fin_r = Sub((80, 70), True).L(104, 100).L(80, 92).C((82, 86), (82, 78), (80, 70))
port = ellipse(64, 44, 6, 6)
ports_open = [ellipse(64, 62, 4, 4, closed=False), ellipse(64, 76, 4, 4, closed=False)]
exhaust = [polyline([(56, 100), (54, 118)]), polyline([(64, 100), (64, 119)]), polyline([(72, 100), (74, 118)])]
bands = [polyline([(48, 86), (80, 86)]), polyline([(52, 30), (76, 30)])]
icons['TWKCreateRocketPath'] = (build([rb, fin_l, fin_r, port] + ports_open + exhaust + bands, 22, 46, 0,
                                      (21.9, 104.4, 15.4, 119.2)), False)

# Five rows of dashes.
rows = [(41.19, [(4, 30), (34, 41.5), (45, 52), (56.3, 70), (74, 79.6), (83.5, 96), (100, 108.2), (112, 120.11)]),
        (51.19, [(4, 36), (40.2, 49), (53, 60.5), (64.6, 81), (85, 92.4), (97, 104.8), (108.6, 116.4)]),
        (61.19, [(4, 26.5), (30.4, 44), (48, 59.3), (63, 71.8), (76, 90), (94, 101.5), (105.5, 112.06)]),
        (71.19, [(4, 40), (44, 52.7), (56.5, 68), (72.3, 84), (88, 95.6), (99.5, 108), (112, 118.3)]),
        (81.19, [(4, 33), (37, 50.4), (54.6, 63), (67, 80.2), (84, 91), (95, 106.3), (110.2, 114.5)])]
dashes = [polyline([(a, y), (b, y)], fixed=True) for y, row in rows for a, b in row]
icons['TWKCreateDashRowsPath'] = (build(dashes, 36, 0, 0), False)

# A cloud above a double-headed arrow.
cloud = Sub((30, 64), True).C((20, 64), (16, 56), (20, 48)).C((22, 42), (28, 40), (34, 41)).C((34, 30), (44, 24), (54, 27)) \
    .C((60, 16), (78, 15), (84, 27)).C((94, 24), (104, 32), (102, 42)).C((110, 44), (113, 54), (106, 61)) \
    .C((104, 63), (101, 64), (98, 64))
cloud.L(30, 64)  # replaced below: the cloud's base is a curve
cloud.segs[-1] = ('C', [(74, 64.5), (54, 64.5), (30, 64)])
shaft = polyline([(64, 74.06), (64, 109.06)], fixed=True)
head_top = polyline([(53.75, 84.31), (64, 74.06), (74.25, 84.31)], fixed=True)
head_bottom = polyline([(53.75, 98.81), (64, 109.06), (74.25, 98.81)], fixed=True)
icons['TWKCreateCloudArrowPath'] = (build([cloud, shaft, head_top, head_bottom], 6, 10, 0, (16.7, 111.3, 16.9, 64.0)),
                                    False)

# A horizon with a crown of thirteen rays above and a crescent below.
line = polyline([(6, 63.089), (122.333, 63.089)], fixed=True)
crown_pts = []
for k in range(27):
    x = 30 + 68 * k / 26
    y = 60 if k % 2 == 0 else 60 - (26 + 16 * math.sin(math.pi * k / 26))
    crown_pts.append((x, y))
crown = Sub(crown_pts[0])
for k in range(1, 27):
    crown.C(*curve_line(crown_pts[k - 1], crown_pts[k], 0.04))
arc1 = Sub((34, 70)).C((40, 92), (88, 92), (94, 70))
arc2 = Sub((42, 70)).C((50, 102), (78, 102), (86, 70))
hz = [line, crown, arc1, arc2]
pad(hz, 'L', 1)
pad(hz, 'C', 31)
fit([crown], (30, 98, 17.1, 60))
fit([arc1, arc2], (34, 94, 68, 100.8))
icons['TWKCreateHorizonPath'] = (hz, False)

# An arrow with a fletched tail whose shaft carries DNS, crossing two slanted lines.
dn = [polyline([(30, 60), (92, 60), (92, 72), (30, 72)], closed=True),            # shaft
      polyline([(92, 52), (114, 66), (92, 80)], closed=True)]                       # head
for j in range(3):                                                                   # feathers
    x = 10 + 7 * j
    dn.append(Sub((x, 60), True).C(*curve_line((x, 60), (x + 10, 40), 0.2)).C(*curve_line((x + 10, 40), (x, 60), 0.2)))
    dn.append(Sub((x, 72), True).C(*curve_line((x, 72), (x + 10, 92), -0.2)).C(*curve_line((x + 10, 92), (x, 72), -0.2)))
dn.append(Sub((40, 62), True).L(40, 70).C((47, 70), (49, 67), (49, 66)).C((49, 64), (47, 62), (40, 62)))  # D outer
dn.append(Sub((42, 64), True).L(42, 68).C((45, 68), (46, 67), (46, 66)).C((46, 65), (45, 64), (42, 64)))  # D inner
dn.append(polyline([(52, 70), (52, 62), (54, 62), (58, 67), (58, 62), (60, 62), (60, 70), (58, 70), (54, 65), (54, 70)],
                   closed=True))                                                     # N
s = Sub((70, 63), True).C((68, 61), (63, 61), (63, 64)).Q((63, 66), (67, 66.5)).C((70, 67), (70, 70), (66, 70)) \
    .C((64, 70), (63, 69), (63, 68)).C((64, 69), (68, 69.5), (68, 68)).Q((68, 67), (65, 66.5)).C((61, 66), (62, 62), (66, 62)) \
    .C((68, 62), (69, 62.5), (70, 63))
dn.append(s)                                                                         # S
dn += [ellipse(34 + 6 * j, 75, 1.2, 1.2) for j in range(2)] + [ellipse(70 + 5 * j, 75, 1.2, 1.2) for j in range(3)] \
    + [ellipse(34 + 6 * j, 57, 1.2, 1.2) for j in range(2)] + [ellipse(70 + 5 * j, 57, 1.2, 1.2) for j in range(3)]
dn += [polyline([(12 + 4 * j, 58 - j % 2), (16 + 4 * j, 50)]) for j in range(8)]
dn += [polyline([(12 + 4 * j, 74 + j % 2), (16 + 4 * j, 82)]) for j in range(8)]
dn += [polyline([(96, 18), (118, 112)]), polyline([(104, 18), (122, 96)])]
icons['TWKCreateDNSArrowPath'] = (build(dn, 51, 119, 2, (5.6, 122.8, 17.8, 112.2)), False)

# A ball crossed by eight seams.
ball = [ellipse(69.8, 64, 45.1, 45.1, fixed=True)]
for j in range(8):
    a = math.pi * j / 8
    p0 = (69.8 + 40 * math.cos(a), 64 + 40 * math.sin(a))
    p1 = (69.8 - 40 * math.cos(a), 64 - 40 * math.sin(a))
    mid = (69.8 + 10 * math.cos(a + math.pi / 2), 64 + 10 * math.sin(a + math.pi / 2))
    seam = Sub(p0, fixed=True)
    seam.C(*curve_line(p0, mid, 0.1))
    seam.C(*curve_line(mid, p1, 0.1))
    ball.append(seam)
icons['TWKCreateBallPath'] = (build(ball, 0, 24, 0), False)

# Infinity as a band: the outer outline and two inner loops.
outer = Sub((64, 58), True).C((54, 46), (44, 40), (34, 40)).C((24, 40), (19, 52), (19, 62)).C((19, 74), (26, 85), (36, 85)) \
    .Q((50, 85), (64, 70)).Q((78, 85), (92, 85)).C((102, 85), (109, 74), (109, 62)).C((109, 52), (104, 40), (94, 40)) \
    .Q((79, 40), (64, 58))
# the outer outline above holds three of the five quadratics; the loops hold one each
loop_l = Sub((56, 62), True).C((48, 52), (42, 48), (36, 48)).C((30, 48), (27, 55), (27, 62)).C((27, 70), (31, 77), (37, 77)) \
    .Q((46, 77), (56, 62))
loop_r = Sub((72, 62), True).C((80, 52), (86, 48), (92, 48)).C((98, 48), (101, 55), (101, 62)).C((101, 70), (97, 77), (91, 77)) \
    .Q((82, 77), (72, 62))
icons['TWKCreateInfinityPath'] = (build([outer, loop_l, loop_r], 0, 46, 5, (19.2, 108.8, 39.4, 85.0)), False)

# A slightly skewed box on a base strip, with a window, a knob and a handle bar.
bx = Sub((36, 20), True).L(92, 17).C((95, 17), (97, 19), (97, 22)).L(98, 92).C((98, 95), (96, 97), (93, 97)).L(35, 98) \
    .C((32, 98), (30, 96), (30, 93)).L(31, 25).C((31, 22), (33, 20), (36, 20))
base = Sub((30, 102), True).L(98, 102).C((100, 102), (100, 111), (98, 111)).L(30, 111).C((28, 111), (28, 102), (30, 102))
window = Sub((42, 28), True).L(86, 27).C((87, 27), (88, 28), (88, 29)).L(88, 55).C((88, 56), (87, 57), (86, 57)) \
    .L(42, 58).C((41, 58), (40, 57), (40, 56)).L(40, 30).C((40, 29), (41, 28), (42, 28))
knob = ellipse(64, 68, 4, 4)
handle = polyline([(48, 82), (80, 81)])
icons['TWKCreateBoxWindowPath'] = (build([bx, base, window, knob, handle], 19, 22, 0, (27.7, 100.3, 16.1, 111.9)), False)

# One closed zig-zag polygon.
zz = polyline([(34, 54.75), (34, 99.333), (22, 99.333), (22, 19.011), (58.25, 63.5), (58.25, 31.075), (121.641, 99.333),
               (104.046, 99.333), (71, 63.5), (71, 97.159)], closed=True, fixed=True)
icons['TWKCreateZigZagPath'] = ([zz], False)

# Cells: a split rectangle under a trapezoid top, with end caps and hook marks.
cells = [polyline([(12.2, 63.6), (116.3, 63.6), (116.3, 76), (12.2, 76)], closed=True, fixed=True),
         polyline([(12.2, 63.6), (24, 52.5), (104.5, 52.5), (116.3, 63.6)], closed=True, fixed=True),
         Sub((12.2, 64), True, True).L(12.2, 75.6).C((9, 75.6), (7.4, 73), (7.4, 69.8)).C((7.4, 66.6), (9, 64), (12.2, 64)),
         Sub((116.3, 64), True, True).L(116.3, 75.6).C((119.5, 75.6), (121.1, 73), (121.1, 69.8))
         .C((121.1, 66.6), (119.5, 64), (116.3, 64)),
         ellipse(43.5, 58, 1.6, 1.6, fixed=True), ellipse(85, 58, 1.6, 1.6, fixed=True),
         polyline([(12.2, 69.8), (116.3, 69.8)], fixed=True)]
cells += [polyline([(x, 63.6), (x, 76)], fixed=True) for x in (33, 53.9, 74.7)]
cells.append(polyline([(95.5, 69.8), (95.5, 76)], fixed=True))
hooks = [(16, 65), (37, 65), (58, 65), (79, 65), (100, 65), (16, 71.5), (37, 71.5), (58, 71.5), (79, 71.5), (99, 71.5),
         (106, 71.5)]
for x, y in hooks:
    h = Sub((x, y), fixed=True).L(x, y + 2.5)
    h.C((x, y + 3.6), (x + 1, y + 3.8), (x + 2.5, y + 3.6))
    cells.append(h)
icons['TWKCreateCellsPath'] = (build(cells, 43, 29, 0), False)

# Five slanted strips with rounded ends: one closed outline and nine open strokes.
def strip_edges(k):
    dx = 17 * k
    a, b = (20 + dx, 96), (48 + dx, 28)
    off = (5, 2)
    return a, b, off


a, b, off = strip_edges(0)
outline = Sub((a[0] - off[0], a[1] - off[1]), True)
outline.C(*curve_line(outline.start, (b[0] - off[0], b[1] - off[1]), 0.0))
outline.C((b[0] - off[0], b[1] - 6), (b[0] + off[0], b[1] - 2), (b[0] + off[0], b[1] + off[1]))
outline.C(*curve_line((b[0] + off[0], b[1] + off[1]), (a[0] + off[0], a[1] + off[1]), 0.0))
outline.C((a[0] + off[0], a[1] + 6), (a[0] - off[0], a[1] + 2), (a[0] - off[0], a[1] - off[1]))
strokes = [outline]
for k in range(1, 5):
    a, b, off = strip_edges(k)
    for sign in (-1, 1):
        p0, p1 = (a[0] + sign * off[0], a[1] + sign * off[1]), (b[0] + sign * off[0], b[1] + sign * off[1])
        if len(strokes) < 10:
            strokes.append(Sub(p0).C(*curve_line(p0, p1, 0.0)))
strokes = strokes[:9]
a, b, off = strip_edges(4)
strokes.append(Sub((b[0] - off[0], b[1] - off[1])).C((b[0] - off[0], b[1] - 6), (b[0] + off[0], b[1] - 2),
                                                      (b[0] + off[0], b[1] + off[1])))
icons['TWKCreateStripsPath'] = (build(strokes, 0, 61, 0, (14.3, 114.8, 25.7, 98.1)), False)

order = ['TWKCreateBoxRaysPath', 'TWKCreateSwitchOffPath', 'TWKCreateLetteringPath', 'TWKCreateWingsPath',
         'TWKCreateRocketPath', 'TWKCreateDashRowsPath', 'TWKCreateCloudArrowPath', 'TWKCreateHorizonPath',
         'TWKCreateDNSArrowPath', 'TWKCreateBallPath', 'TWKCreateInfinityPath', 'TWKCreateBoxWindowPath',
         'TWKCreateZigZagPath', 'TWKCreateCellsPath', 'TWKCreateStripsPath']

print('// Generated by scripts/gen-vector-icons.py: the built-in icons as absolute path data (M, L, C, Q, Z) in the')
print('// 128 x 128 design space, origin top-left, y down.')
print('#include "console/TWKVectorIcons.hpp"')
print()
print('const std::array<TWKVectorIconData, 15>& TWKVectorIconTable() {')
print('    static const std::array<TWKVectorIconData, 15> table = {{')
for name in order:
    subs, lettering = icons[name]
    d = data(subs)
    chunks = [d[i:i + 96] for i in range(0, len(d), 96)]
    print(f'        {{"{name}", {"true" if lettering else "false"},')
    for j, ch in enumerate(chunks):
        print(f'         "{ch}"' + ('},' if j == len(chunks) - 1 else ''))
print('    }};')
print('    return table;')
print('}')
