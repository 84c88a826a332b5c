"""Mail of the project's own making: ham and spam for training, tests and the
demonstration. Deterministic for a given seed; every message uses CR LF line
ends and starts with a header, as a POP3 server hands mail out.

    python3 scripts/corpus.py OUTDIR     writes train/{ham,spam}/ and mailbox/
"""
import os
import random
import sys

HAM_TOPICS = [
    ("project meeting", "meeting agenda minutes project schedule milestone review team "
     "deadline notes action items tomorrow conference room slides quarterly roadmap"),
    ("code review", "patch review branch merge commit build tests compiler warning "
     "refactor function module release candidate changelog repository bugfix"),
    ("family news", "mother birthday dinner weekend garden children school holiday "
     "photos grandmother visit recipe soup picnic cousin wedding anniversary"),
    ("travel plans", "train station ticket hotel booking itinerary luggage museum "
     "timetable platform departure arrival map guidebook walking tour"),
    ("book club", "novel chapter author library reading discussion poetry essay "
     "translation paperback shelf biography bookshop evening tea"),
    ("running club", "marathon training route distance shoes stretching pace "
     "interval recovery hill sprint park morning session coach"),
]
SPAM_TOPICS = [
    ("pharmacy", "viagra cialis pills pharmacy prescription cheap discount order "
     "online generic tablets shipping overnight refill pharmacist dosage"),
    ("lottery", "winner lottery prize claim million jackpot congratulations "
     "selected lucky ticket award beneficiary transfer fee urgent"),
    ("crypto", "bitcoin crypto investment profit guaranteed returns wallet "
     "trading signals double income passive rich exclusive opportunity"),
    ("loans", "loan credit approved instant cash debt consolidation rate "
     "lender borrow fast approval no check apply today funds"),
    ("watches", "replica watches luxury rolex designer handbags outlet sale "
     "authentic brand discount clearance bargain limited stock"),
]
NEUTRAL = ("the a and of to in for with on this that is it you we our your "
           "please thanks regards hello today week time new good next").split()
SPAM_PUSH = "click here now free offer act limited unsubscribe buy deal best".split()
HAM_NAMES = ["anna", "bruno", "chloe", "dmitri", "elena", "farid", "greta", "hugo"]
SPAM_DOMAINS = ["best-deals.example", "win-now.example", "pillz.example", "cash4u.example"]


def _words(rng, vocabulary, count, extra=()):
    pool = vocabulary.split() + list(NEUTRAL) * 2 + list(extra)
    return [rng.choice(pool) for _ in range(count)]


def _body_lines(rng, vocabulary, lines, extra=()):
    out = []
    for _ in range(lines):
        out.append(" ".join(_words(rng, vocabulary, rng.randint(6, 14), extra)).capitalize() + ".")
    return out


def _message(headers, body_lines):
    text = "".join("%s: %s\r\n" % h for h in headers) + "\r\n"
    text += "".join(line + "\r\n" for line in body_lines)
    return text


def _headers(rng, number, sender, subject, charset="us-ascii"):
    return [
        ("From", sender),
        ("To", "reader@vandrel.example"),
        ("Subject", subject),
        ("Date", "Mon, %02d Jun 2025 %02d:%02d:00 +0000" % (1 + number % 28, number % 24, number % 60)),
        ("Message-ID", "<%d.%d@vandrel.example>" % (number, rng.randint(1000, 9999))),
        ("MIME-Version", "1.0"),
        ("Content-Type", "text/plain; charset=%s" % charset),
    ]


def ham(rng, number):
    topic, vocabulary = rng.choice(HAM_TOPICS)
    name = rng.choice(HAM_NAMES)
    subject = "%s %s" % (topic, " ".join(_words(rng, vocabulary, 2)))
    body = ["Hello,", ""] + _body_lines(rng, vocabulary, rng.randint(3, 9)) + ["", "Regards, " + name]
    return _message(_headers(rng, number, "%s@friends.example" % name, subject), body).encode()


def spam(rng, number):
    topic, vocabulary = rng.choice(SPAM_TOPICS)
    domain = rng.choice(SPAM_DOMAINS)
    subject = "%s %s!!" % (" ".join(_words(rng, vocabulary, 3, SPAM_PUSH)), rng.choice(SPAM_PUSH))
    body = _body_lines(rng, vocabulary, rng.randint(3, 9), SPAM_PUSH * 2)
    body += ["", "Click here: http://%s/%d" % (domain, number), "To unsubscribe reply STOP."]
    return _message(_headers(rng, number, "offers@%s" % domain, subject.upper()), body).encode()


def training_set(seed=1, count=60):
    """(label, bytes) pairs, count of each, label "ham" or "spam"."""
    rng = random.Random(seed)
    out = []
    for i in range(count):
        out.append(("ham", ham(rng, i)))
        out.append(("spam", spam(rng, 10000 + i)))
    return out


def plain_set(seed=2, count=20):
    """(label, name, bytes) for ordinary test messages, count of each."""
    rng = random.Random(seed)
    out = []
    for i in range(count):
        out.append(("ham", "ham-%02d" % i, ham(rng, 20000 + i)))
        out.append(("spam", "spam-%02d" % i, spam(rng, 30000 + i)))
    return out


def special_set(seed=3, big_bytes=3 * 1024 * 1024):
    """(label, name, bytes) for the messages that exercise the edges of the
    path: dot lines, 8-bit bytes, an empty body, a multi-megabyte message and
    a spam that carries a forged verdict header."""
    rng = random.Random(seed)
    out = []

    topic, vocabulary = HAM_TOPICS[0]
    body = ["Hello,", ".", ".hidden line that starts with a dot",
            "..two dots", "Agenda follows:"] + _body_lines(rng, vocabulary, 4) + [".", "Regards, anna"]
    out.append(("ham", "dots", _message(_headers(rng, 40001, "anna@friends.example",
                                                 "project meeting dots"), body).encode()))

    headers = _headers(rng, 40002, "greta@friends.example", "family news recipe", "iso-8859-1")
    text = _message(headers, ["Hallo,", ""] + _body_lines(rng, HAM_TOPICS[2][1], 4) + ["", "Gruss, greta"])
    text = text.replace("Hallo,", "Gr\xfc\xdfe aus K\xf6ln, \xe9t\xe9 \xa9 \xff")
    out.append(("ham", "eightbit", text.encode("latin-1")))

    out.append(("ham", "emptybody", _message(_headers(rng, 40003, "hugo@friends.example",
                                                      "code review empty"), []).encode()))

    lines = ["Hello,", "", "The build log of the release candidate follows."]
    vocabulary = HAM_TOPICS[1][1]
    size = sum(len(l) + 2 for l in lines)
    while size < big_bytes:
        line = " ".join(_words(rng, vocabulary, 12)) + " " + "x" * rng.randint(100, 700)
        lines.append(line)
        size += len(line) + 2
    lines += ["", "Regards, bruno"]
    out.append(("ham", "big", _message(_headers(rng, 40004, "bruno@friends.example",
                                                "code review build log"), lines).encode()))

    # Half a club note, half an advertisement: the classifier may well be
    # unsure about it.
    body = _body_lines(rng, HAM_TOPICS[5][1], 3) + _body_lines(rng, SPAM_TOPICS[3][1], 3, SPAM_PUSH)
    out.append(("mixed", "mixed", _message(_headers(rng, 40006, "coach@friends.example",
                                                    "running club sponsor loan offer"),
                                           body).encode()))

    forged = spam(rng, 40005).decode()
    forged = forged.replace("\r\nMIME-Version:", "\r\nX-Bogosity: No, tests=bogofilter, "
                            "spamicity=0.000000, version=1.2.5\r\nMIME-Version:", 1)
    out.append(("spam", "forged", forged.encode()))
    return out


def write_tree(outdir, seed=1):
    """Writes train/ham, train/spam (one file each) and mailbox/ (the test
    and special messages, named by order) under outdir."""
    for label in ("ham", "spam"):
        os.makedirs(os.path.join(outdir, "train", label), exist_ok=True)
    for i, (label, data) in enumerate(training_set(seed)):
        with open(os.path.join(outdir, "train", label, "%03d.eml" % i), "wb") as f:
            f.write(data)
    os.makedirs(os.path.join(outdir, "mailbox"), exist_ok=True)
    for i, (label, name, data) in enumerate(plain_set(seed + 1) + special_set(seed + 2)):
        with open(os.path.join(outdir, "mailbox", "%03d-%s-%s.eml" % (i, label, name)), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: corpus.py OUTDIR")
    write_tree(sys.argv[1])
