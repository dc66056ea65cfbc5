"""The FFT benchmark's table: bench_fft's JSON (medians) as Markdown, one row per host frame."""
import json
import sys

# Host frame length -> (model, host rate in kHz).
FRAMES = {}
for model, base in (("20 ms (16 kHz fft 320, 48 kHz fft 960)", 320 / 16),
                    ("16 kHz fft 512", 512 / 16)):
    for rate in (8, 11.025, 16, 22.05, 24, 32, 44.1, 48, 88.2, 96, 176.4, 192):
        FRAMES.setdefault(int(base * rate + 1e-9), (model, rate))


def main() -> None:
    with open(sys.argv[1]) as f:
        runs = json.load(f)["benchmarks"]
    median = {}
    allocs = {}
    for r in runs:
        if r.get("aggregate_name") != "median":
            continue
        name, n = r["run_name"].split("/")
        median[(name, int(n))] = r["cpu_time"] / 1000.0  # CPU time, ns -> us
        if "allocs_per_pair" in r:
            allocs[(name, int(n))] = r["allocs_per_pair"]
    lengths = sorted({n for _, n in median}, key=lambda n: (FRAMES.get(n, ("~", 0))[0], n))
    print("| model | host kHz | N | native | FFTW backend | native / FFTW | FFTW plans direct | "
          "Eigen FFT | allocations per pair (native / FFTW direct / Eigen) |")
    print("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- |")
    for n in lengths:
        model, rate = FRAMES.get(n, ("", 0))
        row = [model, f"{rate:g}", str(n)]
        for name in ("native", "fftw_backend"):
            row.append(f"{median[(name, n)]:.2f} µs")
        row.append(f"{median[('native', n)] / median[('fftw_backend', n)]:.2f}×")
        for name in ("fftw_direct", "eigen"):
            row.append(f"{median[(name, n)]:.2f} µs")
        row.append(" / ".join(f"{allocs.get((name, n), float('nan')):g}"
                              for name in ("native", "fftw_direct", "eigen")))
        print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
