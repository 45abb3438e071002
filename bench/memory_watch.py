"""What the memory load scripts share: a process's resident memory, a sign-in, and the idle wait that
prints the memory every 10 s and ends with the figure beside its goal."""
import http.client
import json
import time

GOAL_MB = 64


def rss_mb(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024.0
    return 0.0


def sign_in(port, username, forwarded_for):
    """The access token of `username` (the seeded administrator's password), asked as `forwarded_for` so
    that the load's own addresses keep their rate limit."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.request("POST", "/api/v1/auth/login", body=json.dumps({"username": username, "password": "admin123"}),
              headers={"Content-Type": "application/json", "X-Forwarded-For": forwarded_for})
    answer = json.loads(c.getresponse().read())
    if answer.get("code") != 0:
        raise RuntimeError("sign-in failed: %s" % answer)
    return answer["data"]["access_token"]


def report_idle(pid, idle, after_what):
    """Waits `idle` seconds, printing the memory every 10 s, then prints it beside the goal."""
    waited = 0
    while waited < idle:
        time.sleep(min(10, idle - waited))
        waited = min(idle, waited + 10)
        if waited < idle:
            print("  idle %2d s:                  %6.1f MB" % (waited, rss_mb(pid)))
    final = rss_mb(pid)
    label = "idle %d s after the %s:" % (idle, after_what)
    print("%-30s %6.1f MB   (goal: <= %d MB) %s" % (label, final, GOAL_MB, "met" if final <= GOAL_MB else "NOT MET"))
