#!/usr/bin/python3
"""Where each wake-up ran: on the waker's CPU or on another, and how long the
woken thread waited for its CPU in each case. Reads the output of
`perf sched timehist -w`, for example over one relaybench slice of each relay:

    perf sched record -a -o /tmp/sched.data -- \\
        /tmp/relaybench-bin/relaybench -port 24777 -exec build-e2e/kestrune-host \\
        -players 1 -modes lat -sizes 64 -dur 2s -slices 1
    perf sched timehist -i /tmp/sched.data -w > /tmp/timehist.txt
    /usr/bin/python3 bench/wakeups.py /tmp/timehist.txt

Prints the threads woken most often, one line each.
"""
import collections
import re
import sys

LINE = re.compile(r'^\s*([\d.]+)\s+\[(\d+)\]\s+(\S+)\s+(.*)$')


def main(path, shown=8):
    waker_cpu = {}  # woken thread -> CPU of the thread that woke it
    # thread -> [wake-ups on the waker's CPU, on another, their delays in ms]
    stats = collections.defaultdict(lambda: [0, 0, 0.0, 0.0])
    with open(path) as f:
        for line in f:
            m = LINE.match(line)
            if not m:
                continue
            _, cpu, task, rest = m.groups()
            if 'awakened:' in rest:
                waker_cpu[rest.split('awakened:')[1].strip()] = cpu
                continue
            # A switch-out line: wait time, scheduling delay, run time (ms).
            fields = rest.split()
            try:
                delay = float(fields[1])
            except (IndexError, ValueError):
                continue
            if task not in waker_cpu:
                continue
            s = stats[task]
            if waker_cpu.pop(task) == cpu:
                s[0] += 1
                s[2] += delay
            else:
                s[1] += 1
                s[3] += delay
    print(f"{'thread':34} {'wake-ups':>8} {'on waker CPU':>12} {'delay there':>11} {'delay elsewhere':>15}")
    for task, (same, other, dsame, dother) in sorted(stats.items(), key=lambda x: -(x[1][0] + x[1][1]))[:shown]:
        n = same + other
        print(f"{task:34} {n:8} {100 * same / n:11.1f}% {1000 * dsame / max(same, 1):9.1f}µs "
              f"{1000 * dother / max(other, 1):13.1f}µs")


if __name__ == '__main__':
    main(sys.argv[1])
