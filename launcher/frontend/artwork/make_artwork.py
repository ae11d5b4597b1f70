#!/usr/bin/env python3
"""Draws the launcher's artwork: the page's logo, background and square icon, and the host's icons.

Run by hand from anywhere: `python3 launcher/frontend/artwork/make_artwork.py`. The output is
committed; the script is kept so that the pictures can be remade or changed. It needs
ImageMagick 6 (/usr/bin/convert, Debian package imagemagick) and the URW base 35 fonts
(Debian package fonts-urw-base35). The drawing is deterministic: a fixed seed drives every
random choice (stars, ridge lines, village lights).

Writes:
  launcher/frontend/assets/ostravel-logo.png   2172 x 724, 8-bit RGBA (transparent around the word)
  launcher/frontend/assets/ostravel-bg.png     1672 x 941, 8-bit RGB
  launcher/frontend/assets/favicon.png         1254 x 1254, 8-bit RGB
  launcher/host/icons/32x32.png, 48x48.png, 64x64.png, 128x128.png, 128x128@2x.png, icon.png   RGBA
  launcher/host/icons/scalable.svg             the same icon as SVG (the desktop's scalable size)
  launcher/host/icons/icon.ico                 16, 24, 32, 48, 64, 128 and 256 pixels
  launcher/host/icons/16x16.png                16 x 16 RGBA (the window icon)
"""

import os
import random
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

CONVERT = "/usr/bin/convert"
FONT_DIR = Path("/usr/share/fonts/opentype/urw-base35")
LOGO_FONT = FONT_DIR / "P052-Bold.otf"

HERE = Path(__file__).resolve().parent
FRONTEND = HERE.parent
ASSETS = FRONTEND / "assets"
ICONS = FRONTEND.parent / "host" / "icons"

LOGO_SIZE = (2172, 724)
BG_SIZE = (1672, 941)
ICON_SIZE = 1254
ICO_SIZES = "256,128,64,48,32,24,16"

# The page's palette.
CYAN = "#69d7ff"
VIOLET = "#9a71ff"
GREEN = "#55e2ad"
GOLD = "#ffd58a"


def convert(*args):
    subprocess.run([CONVERT, *map(str, args)], check=True)


def ridge(width, base_y, roughness, seed, step=6):
    """A mountain ridge line by midpoint displacement: a list of (x, y) points across the width."""
    rng = random.Random(seed)
    count = 1
    while count * step < width:
        count *= 2
    heights = [0.0] * (count + 1)
    heights[0] = rng.uniform(-roughness, roughness) * 0.5
    heights[count] = rng.uniform(-roughness, roughness) * 0.5
    span, amplitude = count, roughness
    while span > 1:
        half = span // 2
        for start in range(0, count, span):
            middle = (heights[start] + heights[start + span]) / 2
            heights[start + half] = middle + rng.uniform(-amplitude, amplitude)
        span, amplitude = half, amplitude * 0.55
    scale = width / count
    return [(i * scale, base_y + h) for i, h in enumerate(heights)]


def polygon_below(points, height):
    coords = " ".join(f"{x:.1f},{y:.1f}" for x, y in points)
    last_x = points[-1][0]
    return f"polygon 0,{height} {coords} {last_x:.1f},{height}"


def draw_background(work, out):
    width, height = BG_SIZE
    rng = random.Random(1672)
    sky = work / "sky.png"
    # Night sky: deep navy at the top, violet towards the horizon, a warm band just above it.
    convert("-size", f"{width}x{height}", "gradient:#04061a-#2a1f5c",
            "(", "-size", f"{width}x{height // 3}", "gradient:none-rgba(255,190,120,0.22)",
            ")", "-gravity", "center", "-geometry", "+0+40", "-composite", sky)

    stars = work / "stars.png"
    draws = []
    for _ in range(520):
        x, y = rng.uniform(0, width), rng.uniform(0, height * 0.62)
        radius = rng.choice([0.6, 0.8, 1.0, 1.0, 1.3, 1.8])
        alpha = rng.uniform(0.25, 0.95) * (1.0 - y / (height * 0.8))
        tint = rng.choice(["255,255,255", "210,225,255", "255,230,190", "190,240,255"])
        draws += ["-fill", f"rgba({tint},{alpha:.2f})", "-draw",
                  f"circle {x:.1f},{y:.1f} {x + radius:.1f},{y:.1f}"]
    convert("-size", f"{width}x{height}", "xc:none", *draws, stars)

    glow = work / "glow.png"
    # A faint moonlight at the top edge, behind the title bar: no disk of its own, since
    # anything bright under a card's blur reads as a smudge. Then a violet cloud on the left
    # and a cyan aurora ribbon across the sky.
    moon_x, moon_y = int(width * 0.62), 0
    halo = 700
    convert("-size", f"{width}x{height}", "xc:none",
            "(", "-size", f"{halo}x{halo}", "radial-gradient:rgba(255,214,150,0.16)-rgba(255,214,150,0)", ")",
            "-geometry", f"+{moon_x - halo // 2}+{moon_y - halo // 2}", "-composite",
            "(", "-size", f"{width}x{height}", "xc:none",
            "-fill", "rgba(130,100,255,0.35)", "-draw", f"ellipse {int(width * 0.24)},{int(height * 0.2)} 420,170 0,360",
            "-blur", "0x90", ")", "-composite",
            "(", "-size", f"{width}x{height}", "xc:none", "-stroke", "rgba(105,230,220,0.42)",
            "-strokewidth", "46", "-fill", "none",
            "-draw", f"bezier 0,{int(height * 0.30)} {int(width * 0.30)},{int(height * 0.10)} "
                     f"{int(width * 0.55)},{int(height * 0.42)} {width},{int(height * 0.16)}",
            "-stroke", "rgba(120,150,255,0.30)", "-strokewidth", "30",
            "-draw", f"bezier 0,{int(height * 0.40)} {int(width * 0.35)},{int(height * 0.22)} "
                     f"{int(width * 0.6)},{int(height * 0.50)} {width},{int(height * 0.27)}",
            "-blur", "0x38", ")", "-composite",
            glow)

    # Mountain ranges from far (hazy violet) to near (almost black), with mist between them.
    ranges = [
        (height * 0.58, 120, "#2b2a62", 3, 11),
        (height * 0.66, 95, "#1c1b46", 2, 12),
        (height * 0.75, 80, "#100f2c", 1, 13),
        (height * 0.86, 60, "#060716", 0, 14),
    ]
    layers = []
    for index, (base, rough, colour, blur, seed) in enumerate(ranges):
        layer = work / f"range{index}.png"
        points = ridge(width, base, rough, seed)
        convert("-size", f"{width}x{height}", "xc:none", "-fill", colour,
                "-draw", polygon_below(points, height), "-blur", f"0x{blur}" if blur else "0x0.6", layer)
        mist = work / f"mist{index}.png"
        mist_y = int(base + 10)
        convert("-size", f"{width}x{height}", "xc:none", "-fill", "rgba(120,170,255,0.12)",
                "-draw", f"rectangle -100,{mist_y - 30} {width + 100},{mist_y + 50}", "-blur", "0x40", mist)
        layers += [layer, mist]

    lights = work / "lights.png"
    village = ridge(width, height * 0.75, 80, 13)
    draws = []
    for _ in range(26):
        x = rng.uniform(width * 0.14, width * 0.40)
        ground = min(y for px, y in village if abs(px - x) < 8)
        y = ground + rng.uniform(6, 40)
        draws += ["-fill", f"rgba(255,205,130,{rng.uniform(0.55, 0.95):.2f})", "-draw",
                  f"circle {x:.1f},{y:.1f} {x + rng.choice([1.2, 1.6, 2.0]):.1f},{y:.1f}"]
    convert("-size", f"{width}x{height}", "xc:none", *draws,
            "(", "+clone", "-blur", "0x6", ")", "-compose", "screen", "-composite", lights)

    convert(sky, stars, "-composite", glow, "-composite",
            layers[0], "-composite", layers[1], "-composite",
            layers[2], "-composite", layers[3], "-composite",
            layers[4], "-composite", lights, "-composite", layers[5], "-composite",
            layers[6], "-composite", layers[7], "-composite",
            "-alpha", "off", "-depth", "8", "-strip", f"PNG24:{out}")


def draw_gem(work, size, out):
    """The product mark: a rotated rounded square in cyan to violet, as on the title bar."""
    side = int(size * 0.50)
    radius = int(side * 0.16)
    gem = work / f"gem{size}.png"
    convert("-size", f"{side}x{side}", f"gradient:{CYAN}-{VIOLET}",
            "(", "-size", f"{side}x{side}", "xc:black", "-fill", "white",
            "-draw", f"roundrectangle 0,0 {side - 1},{side - 1} {radius},{radius}", ")",
            "-alpha", "off", "-compose", "copy_opacity", "-composite",
            "-background", "none", "-rotate", "45", gem)
    shine = work / f"shine{size}.png"
    convert(gem, "-fill", "rgba(255,255,255,0.9)", "-colorize", "100",
            "-resize", "46%", "-channel", "A", "-evaluate", "multiply", "0.22", "+channel", shine)
    convert("-size", f"{size}x{size}", "xc:none",
            "(", gem, "-channel", "A", "-evaluate", "multiply", "0.8", "+channel",
            "-background", "none", "-gravity", "center", "-extent", f"{size}x{size}",
            "-blur", f"0x{max(1, size // 18)}", ")", "-gravity", "center", "-composite",
            gem, "-gravity", "center", "-composite",
            shine, "-gravity", "center", "-geometry", f"+0-{size // 12}", "-composite", out)


def draw_icon_square(work, size, out_rgba):
    """Square icon with a transparent margin outside the rounded plate (RGBA)."""
    gem = work / f"mark{size}.png"
    draw_gem(work, size, gem)
    radius = int(size * 0.22)
    plate = work / f"plate{size}.png"
    convert("-size", f"{size}x{size}", "radial-gradient:#24205a-#070a1c",
            "(", "-size", f"{size}x{size}", "xc:black", "-fill", "white",
            "-draw", f"roundrectangle 0,0 {size - 1},{size - 1} {radius},{radius}", ")",
            "-alpha", "off", "-compose", "copy_opacity", "-composite", plate)
    border = max(2, size // 64)
    convert(plate, "(", "-size", f"{size}x{size}", "xc:none", "-fill", "none",
            "-stroke", "rgba(166,185,255,0.45)", "-strokewidth", str(border),
            "-draw", f"roundrectangle {border},{border} {size - 1 - border},{size - 1 - border} "
                     f"{radius - border},{radius - border}", ")", "-composite",
            gem, "-gravity", "center", "-composite", f"PNG32:{out_rgba}")


def write_scalable_icon(out):
    """The square icon as SVG, drawn as draw_icon_square draws it: the plate with its border,
    the gem with its glow and shine (for desktops that scale icons to any size)."""
    size = 256
    radius = int(size * 0.22)
    border = max(2, size // 64)
    side = int(size * 0.50)
    gem_radius = int(side * 0.16)
    low = (size - side) / 2
    shine = side * 0.46
    shine_low = (size - shine) / 2
    out.write_text(f"""<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="{size}" height="{size}" viewBox="0 0 {size} {size}">
  <defs>
    <radialGradient id="plate" cx="50%" cy="50%" r="71%">
      <stop offset="0" stop-color="#24205a"/>
      <stop offset="1" stop-color="#070a1c"/>
    </radialGradient>
    <linearGradient id="gem" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="{CYAN}"/>
      <stop offset="1" stop-color="{VIOLET}"/>
    </linearGradient>
    <filter id="glow" x="-50%" y="-50%" width="200%" height="200%">
      <feGaussianBlur stdDeviation="{size / 18:.1f}"/>
    </filter>
  </defs>
  <rect width="{size}" height="{size}" rx="{radius}" fill="url(#plate)"/>
  <rect x="{border * 1.5}" y="{border * 1.5}" width="{size - 3 * border}" height="{size - 3 * border}"
        rx="{radius - border}" fill="none" stroke="#a6b9ff" stroke-opacity="0.45"
        stroke-width="{border}"/>
  <g transform="rotate(45 {size / 2} {size / 2})">
    <rect x="{low}" y="{low}" width="{side}" height="{side}" rx="{gem_radius}" fill="url(#gem)"
          opacity="0.8" filter="url(#glow)"/>
    <rect x="{low}" y="{low}" width="{side}" height="{side}" rx="{gem_radius}" fill="url(#gem)"/>
  </g>
  <g transform="translate(0 -{size // 12}) rotate(45 {size / 2} {size / 2})">
    <rect x="{shine_low:.1f}" y="{shine_low:.1f}" width="{shine:.1f}" height="{shine:.1f}"
          rx="{gem_radius * 0.46:.1f}" fill="#ffffff" fill-opacity="0.2"/>
  </g>
</svg>
""")


def draw_logo(work, out):
    """The word mark on a transparent background (RGBA): the brand card shows through around
    the letters, so the logo has no box of its own; the page adds its glow around them."""
    width, height = LOGO_SIZE
    mask = work / "logo-mask.png"
    convert("-size", f"{width}x{height}", "xc:black", "-font", LOGO_FONT, "-pointsize", "430",
            "-kerning", "18", "-fill", "white", "-gravity", "center",
            "-annotate", "+0-40", "Ostravel", mask)
    fill = work / "logo-fill.png"
    convert("-size", f"{height}x{width}", f"gradient:{VIOLET}-{CYAN}", "-rotate", "90",
            "(", "-size", f"{width}x{height}", "gradient:rgba(255,255,255,0.22)-rgba(255,255,255,0)", ")",
            "-compose", "screen", "-composite",
            mask, "-alpha", "off", "-compose", "copy_opacity", "-composite", fill)
    # A soft violet halo hugging the letters, fading to nothing well inside the picture's edges.
    glow = work / "logo-glow.png"
    convert("-size", f"{width}x{height}", "xc:#7e66ff",
            "(", mask, "-blur", "0x26", "-level", "0%,140%", "-evaluate", "multiply", "0.55", ")",
            "-alpha", "off", "-compose", "copy_opacity", "-composite", glow)

    rule_y = int(height * 0.80)
    rule = work / "logo-rule.png"
    gem_r = 26
    cx = width // 2
    convert("-size", f"{width}x{height}", "xc:none",
            "-fill", f"rgba(255,213,138,0.85)",
            "-draw", f"rectangle {int(width * 0.2)},{rule_y - 2} {cx - 60},{rule_y + 2}",
            "-draw", f"rectangle {cx + 60},{rule_y - 2} {int(width * 0.8)},{rule_y + 2}",
            "-fill", GOLD,
            "-draw", f"polygon {cx},{rule_y - gem_r} {cx + gem_r},{rule_y} {cx},{rule_y + gem_r} "
                     f"{cx - gem_r},{rule_y}",
            "(", "+clone", "-blur", "0x10", ")", "-compose", "screen", "-composite", rule)

    convert("-size", f"{width}x{height}", "xc:none",
            glow, "-compose", "over", "-composite",
            fill, "-compose", "over", "-composite",
            rule, "-compose", "over", "-composite",
            "-depth", "8", "-strip", f"PNG32:{out}")


def flatten_rgb(src, background, out):
    convert(src, "-background", background, "-alpha", "remove", "-alpha", "off",
            "-depth", "8", "-strip", f"PNG24:{out}")


def main():
    if not Path(CONVERT).exists():
        sys.exit(f"error: {CONVERT} not found (install the Debian package imagemagick)")
    if not LOGO_FONT.exists():
        sys.exit(f"error: {LOGO_FONT} not found (install the Debian package fonts-urw-base35)")
    ASSETS.mkdir(parents=True, exist_ok=True)
    ICONS.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="ostravel-art-"))
    try:
        draw_logo(work, ASSETS / "ostravel-logo.png")
        draw_background(work, ASSETS / "ostravel-bg.png")

        master = work / "icon-master.png"
        draw_icon_square(work, ICON_SIZE, master)
        flatten_rgb(master, "#050812", ASSETS / "favicon.png")

        for name, size in [("32x32.png", 32), ("48x48.png", 48), ("64x64.png", 64),
                           ("128x128.png", 128), ("128x128@2x.png", 256), ("icon.png", 512)]:
            convert(master, "-filter", "Lanczos", "-resize", f"{size}x{size}", "-depth", "8",
                    "-strip", f"PNG32:{ICONS / name}")
        # The window icon gets its own drawing: at 16 pixels the gem alone reads better than
        # a shrunken plate.
        small = work / "icon-small.png"
        draw_gem(work, 256, small)
        convert(small, "-gravity", "center", "-crop", "196x196+0+0", "+repage", "-filter", "Lanczos",
                "-resize", "16x16", "-depth", "8", "-strip", f"PNG32:{ICONS / '16x16.png'}")
        convert(master, "-define", f"icon:auto-resize={ICO_SIZES}", ICONS / "icon.ico")
        write_scalable_icon(ICONS / "scalable.svg")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for path in sorted([*ASSETS.glob("*.png"), *ICONS.glob("*")]):
        print(f"{os.path.relpath(path, FRONTEND.parent.parent)}: {path.stat().st_size} bytes")


if __name__ == "__main__":
    main()
