#!/usr/bin/env python3
"""The review page in a real browser: Debian's chromium, headless, driven by
chromium-driver through python3-selenium, against the page of a home whose
mail came through the real proxy from a private Dovecot.

    review_browser_test.py BUILD_HOME

Mail fetched through the proxy shows with the verdicts bogofilter alone
gives; an Unsure message taught as spam from its row moves to Messages/SPAM,
the word lists count it and the row shows it taught; a message whose subject
and HTML body hold a script shows both as text, and no script runs; without
the secret, from a foreign host name, and for a lesson without the form
token, the page refuses. VANDREL_REVIEW_SCREENSHOT=FILE saves a screenshot
of the list.

Run with /usr/bin/python3: Debian's Selenium is a module of Debian's
Python.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import corpus  # noqa: E402
import peers as harness  # noqa: E402

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:  # pragma: no cover - reported as a skip below
    webdriver = None

BUILD_HOME = None
WORD = {"Yes": "SPAM", "No": "NONSPAM", "Unsure": "UNSURE"}
SCRIPT = "<script>window.pwned=1</script>"
HOSTILE = ("From: \"Prize Desk\" <desk@prize.example>\r\n"
           "To: reader@vandrel.example\r\n"
           "Subject: " + SCRIPT + " You have won\r\n"
           "Date: Mon, 02 Jun 2025 10:15:03 +0000\r\n"
           "Message-ID: <hostile.1@prize.example>\r\n"
           "MIME-Version: 1.0\r\n"
           "Content-Type: text/html; charset=utf-8\r\n\r\n"
           "<html><body>" + SCRIPT + "<img src=\"http://127.0.0.1:9/x.png\" "
           "onerror=\"window.pwned=2\"><p>Claim your prize today</p></body></html>\r\n").encode()


def sha256(data):
    import hashlib
    return hashlib.sha256(data).hexdigest()


def message_counts(home):
    """(spam, ham) the word lists have learnt, as bogoutil reads them."""
    r = subprocess.run(["bogoutil", "-w", os.path.join(home, "Bogofilter", "wordlist.db"),
                        ".MSG_COUNT"], capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr
    found = re.search(rb"(?m)^\.MSG_COUNT\s+(\d+)\s+(\d+)$", r.stdout)
    return int(found.group(1)), int(found.group(2))


class ReviewInBrowser(harness.StartedInOrder, unittest.TestCase):
    prefix = "vandrel-browser-"

    @classmethod
    def start_peers(cls):
        if webdriver is None:
            raise unittest.SkipTest("no python3-selenium for this Python (use /usr/bin/python3)")
        for program in ("chromium", "chromedriver"):
            if not shutil.which(program):
                raise unittest.SkipTest("no %s (Debian packages chromium, chromium-driver)"
                                        % program)
        cls.corpus = corpus.plain_set(61, 3) + [
            m for m in corpus.special_set(62, 100 * 1024) if m[1] == "mixed"] + [
            ("spam", "hostile", HOSTILE)]
        cls.dovecot = harness.Dovecot(os.path.join(cls.top, "dovecot"),
                                      [m[2] for m in cls.corpus]).start()
        cls.started.append(cls.dovecot.stop)
        cls.home = harness.make_home(BUILD_HOME, os.path.join(cls.top, "home"),
                                     corpus.training_set(60, 40))
        pop = harness.pop_login(cls.dovecot.port, timeout=30)
        cls.reference = [m for _, m in harness.retrieve_all(pop)]
        pop.quit()
        cls.direct = [harness.bogofilter_alone(cls.home, m) for m in cls.reference]
        cls.proxy = harness.Proxy(cls.home, cls.dovecot.port, os.path.join(cls.top, "rt"))
        cls.started.append(cls.proxy.stop)
        cls.proxy.start()
        pop = harness.pop_login(cls.proxy.port)
        harness.retrieve_all(pop)
        pop.quit()
        cls.review = harness.Review(cls.home, os.path.join(cls.top, "review"))
        cls.started.append(cls.review.stop)
        cls.review.start()
        # The daemon writes a row just after its answer.
        harness.wait_until(lambda: len(cls.review.messages()) == len(cls.corpus), 10)
        cls.driver = cls.browser()
        cls.started.append(cls.driver.quit)

    @classmethod
    def browser(cls):
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium")
        for flag in ("--headless=new", "--disable-dev-shm-usage", "--no-proxy-server",
                     "--window-size=1280,860", "--disable-gpu",
                     "--user-data-dir=" + tempfile.mkdtemp(prefix="chromium-", dir=cls.top),
                     # A name of another site that resolves to loopback, as
                     # DNS rebinding would make it.
                     "--host-resolver-rules=MAP rebound.test 127.0.0.1"):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        service = Service(executable_path=shutil.which("chromedriver"),
                          log_path=os.path.join(cls.top, "chromedriver.log"))
        driver = webdriver.Chrome(service=service, options=options)
        driver.set_page_load_timeout(60)
        return driver

    def page(self, path):
        self.driver.get("http://127.0.0.1:%d%s" % (self.review.port, path))
        return self.driver.find_element(By.TAG_NAME, "body").text

    def log_in(self):
        self.driver.get(self.review.address)
        self.wait_for(lambda d: d.current_url == "http://127.0.0.1:%d/" % self.review.port)

    def wait_for(self, condition):
        """Waits (bounded) until `condition(driver)` holds: a click that
        sends a form returns before the next page is there."""
        return WebDriverWait(self.driver, 30, poll_frequency=0.1).until(condition)

    def body_text(self):
        return self.driver.find_element(By.TAG_NAME, "body").text

    def row(self, message):
        return self.driver.find_element(By.ID, "m-" + sha256(message))

    def test_1_the_verdicts_of_the_mail_fetched_are_listed(self):
        self.log_in()
        self.assertIn("All %d" % len(self.corpus), self.driver.find_element(
            By.CLASS_NAME, "counts").text)
        for i, message in enumerate(self.reference):
            cells = [c.text for c in self.row(message).find_elements(By.TAG_NAME, "td")]
            self.assertEqual(cells[5], WORD[self.direct[i][0]], self.corpus[i][1])
            self.assertEqual(cells[6], "%.4f" % float(self.direct[i][1]), self.corpus[i][1])
            self.assertEqual(cells[2], "%s@127.0.0.1:%d" % (harness.USER, self.dovecot.port))
        # The verdict's colour is the page's own stylesheet's.
        badge = self.row(self.reference[0]).find_element(By.CLASS_NAME, "verdict")
        self.assertNotEqual(badge.value_of_css_property("background-color"),
                            "rgba(0, 0, 0, 0)")

    def test_2_a_script_in_the_subject_and_the_body_is_shown_as_text_and_never_runs(self):
        self.log_in()
        hostile = self.reference[-1]
        subject = self.row(hostile).find_element(By.CLASS_NAME, "subject")
        self.assertEqual(subject.text, SCRIPT + " You have won")
        self.assertTrue(subject.is_displayed())
        # The browser's own probe works on this page, and finds no flag.
        self.assertEqual(self.driver.execute_script("return typeof window;"), "object")
        self.assertIsNone(self.driver.execute_script("return window.pwned;"))
        subject.find_element(By.TAG_NAME, "a").click()
        self.wait_for(lambda d: "/message/" in d.current_url)
        text = self.wait_for(lambda d: d.find_element(By.CSS_SELECTOR, "pre.text"))
        self.assertTrue(text.is_displayed())
        self.assertIn(SCRIPT, text.text)
        self.assertIn("onerror=\"window.pwned=2\"", text.text)
        self.assertIn("HTML is never rendered here", self.driver.find_element(
            By.TAG_NAME, "body").text)
        self.assertEqual(self.driver.find_elements(By.TAG_NAME, "img"), [])
        self.assertEqual(self.driver.find_elements(By.TAG_NAME, "script"), [])
        self.assertIsNone(self.driver.execute_script("return window.pwned;"))
        self.assertIn("bogofilter now says", self.driver.find_element(By.TAG_NAME, "body").text)

    def test_3_an_unsure_message_taught_as_spam_moves_and_shows_taught(self):
        unsure = [i for i, d in enumerate(self.direct) if d[0] == "Unsure"]
        self.assertTrue(unsure, "the mailbox needs an Unsure message: %r" % self.direct)
        message = self.reference[unsure[0]]
        digest = sha256(message)
        row = next(r for r in self.review.messages() if r["id"] == digest)
        self.assertTrue(row["copy"].startswith("Messages/UNSURE/"), row)
        name = os.path.basename(row["copy"])
        spam_before, ham_before = message_counts(self.home)

        self.log_in()
        self.row(message).find_element(
            By.CSS_SELECTOR, "button[name='one'][value='spam:%s']" % digest).click()
        self.wait_for(lambda d: d.current_url.endswith("/#m-" + digest))
        self.assertIn("taught spam", self.wait_for(
            lambda d: "taught spam" in self.row(message).text and self.row(message).text))

        self.assertTrue(os.path.exists(os.path.join(self.home, "Messages", "SPAM", name)))
        self.assertFalse(os.path.exists(os.path.join(self.home, row["copy"])))
        self.assertEqual(message_counts(self.home), (spam_before + 1, ham_before))
        with open(os.path.join(self.home, "Bogofilter", "vandrel-trained")) as f:
            self.assertRegex(f.read(), r"(?m)^%s spam Messages/SPAM/%s( |$)" % (digest, name))
        taught = next(r for r in self.review.messages() if r["id"] == digest)
        self.assertEqual((taught["taught"], taught["copy"]), ("spam", "Messages/SPAM/" + name))

        shot = os.environ.get("VANDREL_REVIEW_SCREENSHOT")
        if shot:
            self.driver.get("http://127.0.0.1:%d/" % self.review.port)
            self.driver.save_screenshot(shot)

    def test_5_the_statistics_count_the_verdicts_and_the_lesson_and_draw_them(self):
        # After test 3's lesson: every message of the list is counted on its
        # day, the lesson too, and the chart is drawn by the browser.
        self.log_in()
        self.driver.find_element(By.LINK_TEXT, "Statistics").click()
        self.wait_for(lambda d: d.current_url.endswith("/stats"))
        fields = self.driver.find_element(By.CLASS_NAME, "fields").text
        self.assertIn("Messages\n%d" % len(self.corpus), fields)
        self.assertIn("Lessons taught\n1", fields)
        expected = [sum(1 for d in self.direct if WORD[d[0]] == w)
                    for w in ("SPAM", "NONSPAM", "UNSURE", "ERROR")]
        # Day, SPAM, NONSPAM, UNSURE, ERROR, Taught, Corrected; a run across
        # midnight (UTC) has two days.
        days = [[c.text for c in row.find_elements(By.TAG_NAME, "td")]
                for row in self.driver.find_elements(By.CSS_SELECTOR, "tbody tr")]
        self.assertEqual([sum(int(day[1 + k]) for day in days) for k in range(4)], expected, days)
        self.assertEqual(sum(int(day[5]) for day in days), 1, days)
        chart = self.driver.find_element(By.CSS_SELECTOR, "svg[role='img']")
        self.assertTrue(chart.is_displayed())
        self.assertGreater(chart.size["width"], 100)
        bars = [b.find_element(By.TAG_NAME, "title").get_attribute("textContent")
                for b in chart.find_elements(By.TAG_NAME, "rect")]
        for word, n in zip(("SPAM", "NONSPAM", "UNSURE"), expected):
            drawn = sum(int(b.split(": ")[1].split()[0]) for b in bars if b.endswith(" " + word))
            self.assertEqual(drawn, n, bars)
        self.assertEqual(sum(1 for b in bars if b.endswith(" taught")), 1, bars)
        shot = os.environ.get("VANDREL_REVIEW_STATS_SCREENSHOT")
        if shot:
            self.driver.save_screenshot(shot)

    def test_4_without_the_secret_from_a_foreign_host_or_without_the_form_token_refused(self):
        self.log_in()
        self.driver.delete_all_cookies()
        self.assertIn("This page needs its secret", self.page("/"))
        self.assertNotIn("@127.0.0.1", self.page("/"))

        self.driver.get("http://rebound.test:%d/" % self.review.port)
        self.assertIn("Only loopback names reach this page",
                      self.driver.find_element(By.TAG_NAME, "body").text)

        self.log_in()
        message = self.reference[0]
        digest = sha256(message)
        before = next(r for r in self.review.messages() if r["id"] == digest)
        # The page's own form, sent without its token (as any other site's
        # form would be).
        self.driver.execute_script("document.querySelector(\"input[name='token']\").remove();")
        self.row(message).find_element(
            By.CSS_SELECTOR, "button[name='one'][value='ham:%s']" % digest).click()
        self.wait_for(lambda d: d.current_url.endswith("/teach"))
        self.assertIn("A lesson needs the page's form token", self.body_text())
        after = next(r for r in self.review.messages() if r["id"] == digest)
        self.assertEqual((after["taught"], after["copy"]), (before["taught"], before["copy"]))


if __name__ == "__main__":
    BUILD_HOME = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
