#!/usr/bin/python3
"""The pyserial peers of the ComPort benchmarks.

  pyserial_peer.py recv PATH TOTAL TIMEOUT
      Prints "ready", then reads TOTAL bytes from PATH with read(65536) in a
      loop and prints "bytes N crc C seconds S cpu U" (CPU of this process
      over the read loop).
  pyserial_peer.py latency PATH SAMPLES TIMEOUT
      Writes one byte and reads its echo SAMPLES times; prints
      "median_us M p99_us P max_us X samples N over_1ms K".

Errors are printed as "error TEXT". The numbers are zlib CRC-32 values and
seconds of the monotonic clock.
"""
import os
import sys
import time
import zlib

try:
    import serial
except ImportError:
    print("error python3-serial-missing", flush=True)
    sys.exit(0)


def cpu_seconds():
    t = os.times()
    return t.user + t.system


def recv(path, total, timeout):
    port = serial.serial_for_url(path, 115200, timeout=1.0)
    print("ready", flush=True)
    deadline = time.monotonic() + timeout
    got = 0
    crc = 0
    cpu0 = cpu_seconds()
    t0 = time.monotonic()
    while got < total:
        chunk = port.read(min(65536, total - got))
        if chunk:
            crc = zlib.crc32(chunk, crc)
            got += len(chunk)
        elif time.monotonic() > deadline:
            break
    t1 = time.monotonic()
    cpu1 = cpu_seconds()
    port.close()
    print("bytes %d crc %d seconds %.9f cpu %.6f" % (got, crc, t1 - t0, cpu1 - cpu0), flush=True)


def latency(path, samples, timeout):
    port = serial.serial_for_url(path, 115200, timeout=1.0)
    deadline = time.monotonic() + timeout
    times = []
    for i in range(samples + 20):
        out = bytes([i & 0xFF])
        t = time.monotonic()
        port.write(out)
        back = port.read(1)
        dt = time.monotonic() - t
        if back != out:
            print("error echo-mismatch", flush=True)
            return
        if i >= 20:
            times.append(dt * 1e6)
        if time.monotonic() > deadline:
            break
    port.close()
    times.sort()
    n = len(times)
    median = times[n // 2]
    p99 = times[min(n - 1, int(0.99 * (n - 1) + 0.5))]
    over = sum(1 for t in times if t > 1000.0)
    print("median_us %.3f p99_us %.3f max_us %.3f samples %d over_1ms %d"
          % (median, p99, times[-1], n, over), flush=True)


def main():
    mode, path, count, timeout = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    try:
        if mode == "recv":
            recv(path, count, timeout)
        elif mode == "latency":
            latency(path, count, timeout)
        else:
            print("error unknown-mode", flush=True)
    except Exception as e:  # reported to the harness as one line
        print("error " + type(e).__name__, flush=True)


if __name__ == "__main__":
    main()
