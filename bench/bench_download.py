"""Model.download throughput against curl on the same URL, same loopback server, same run.

Serves a 50 MB model file from 127.0.0.1 (Python's http.server; --https adds TLS with a CA
made on the spot) and times, alternately, `curl -o FILE URL` and a fresh Model.download (which
also fetches the manifest, hashes the body and renames the file into place). Prints medians.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))

import qel_sdk  # noqa: E402
from catalogue_server import CatalogueServer, make_certificates, manifest, sha256  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--megabytes", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--https", action="store_true")
    args = parser.parse_args()

    work = Path(tempfile.mkdtemp(prefix="qel-bench-download-"))
    try:
        body = os.urandom(args.megabytes * 1000 * 1000)
        os.environ["no_proxy"] = "*"
        curl_env = dict(os.environ)
        if args.https:
            ca, cert, key = make_certificates(work / "tls")
            server = CatalogueServer(cert, key)
            os.environ["SSL_CERT_FILE"] = str(ca)
            curl_env["CURL_CA_BUNDLE"] = str(ca)
        else:
            server = CatalogueServer()
        server.add("manifest.json", manifest({"bench": {
            f"v{qel_sdk.get_compatible_model_version()}":
                ("files/bench.qelmodel", "bench.qelmodel", sha256(body))}}))
        server.add("files/bench.qelmodel", body)
        os.environ["QEL_MODEL_CATALOGUE_URL"] = server.url
        url = server.url + "files/bench.qelmodel"

        curl_times, sdk_times = [], []
        for i in range(args.rounds):
            out = work / f"curl-{i}"
            start = time.perf_counter()
            subprocess.run(["curl", "-sS", "--fail", "-o", str(out), url], check=True,
                           env=curl_env)
            curl_times.append(time.perf_counter() - start)
            assert out.stat().st_size == len(body)
            out.unlink()

            directory = work / f"sdk-{i}"
            start = time.perf_counter()
            path = qel_sdk.Model.download("bench", directory)
            sdk_times.append(time.perf_counter() - start)
            assert os.path.getsize(path) == len(body)
            shutil.rmtree(directory)
        server.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    mb = len(body) / 1e6
    curl_t, sdk_t = statistics.median(curl_times), statistics.median(sdk_times)
    scheme = "https" if args.https else "http"
    print(f"{args.megabytes} MB over {scheme} from 127.0.0.1, median of {args.rounds} rounds")
    print(f"curl -o:         {curl_t * 1000:7.1f} ms  {mb / curl_t:7.0f} MB/s")
    print(f"Model.download:  {sdk_t * 1000:7.1f} ms  {mb / sdk_t:7.0f} MB/s")
    print(f"ratio (download / curl): {sdk_t / curl_t:.2f}")


if __name__ == "__main__":
    main()
