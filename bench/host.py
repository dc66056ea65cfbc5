"""The machine a benchmark ran on, for the line it prints first."""

import os
import platform
import subprocess


def machine() -> str:
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        out = ""
    fields = dict(line.split(":", 1) for line in out.splitlines() if ":" in line)
    name = fields.get("Model name", platform.processor()).strip()
    l3 = fields.get("L3 cache", "?").strip()
    return f"{name}, L3 {l3}, load {' '.join(f'{v:.1f}' for v in os.getloadavg())}"
