#!/usr/bin/env python3
"""Signs in on the portal page as a browser would, and prints where the portal sends it.

Usage: portal_form.py PORTAL_URL EMAIL PASSWORD [--state VALUE]

Loads PORTAL_URL, reads its sign-in form (action, method, hidden fields), fills in the e-mail
and password and submits it without following the redirect. Prints the redirect's Location (the
desktop callback carrying the session) on standard output; exits 1 when the portal answers
without one. --state replaces the form's auth_state, as a forged or stale page would.
"""
import html.parser
import sys
import urllib.error
import urllib.parse
import urllib.request


class FormReader(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.action = None
        self.method = "get"
        self.fields = {}

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "form" and self.action is None:
            self.action = attrs.get("action", "")
            self.method = attrs.get("method", "get").lower()
        elif tag == "input" and attrs.get("name"):
            self.fields[attrs["name"]] = attrs.get("value", "")


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def main():
    args = sys.argv[1:]
    state = None
    if "--state" in args:
        at = args.index("--state")
        state = args[at + 1]
        del args[at:at + 2]
    portal_url, email, password = args
    with urllib.request.urlopen(portal_url, timeout=10) as page:
        reader = FormReader()
        reader.feed(page.read().decode("utf-8"))
    if reader.action is None or reader.method != "post":
        raise SystemExit("the portal page has no sign-in form")
    fields = dict(reader.fields)
    fields["email"] = email
    fields["password"] = password
    if state is not None:
        fields["auth_state"] = state
    body = urllib.parse.urlencode(fields).encode()
    target = urllib.parse.urljoin(portal_url, reader.action)
    opener = urllib.request.build_opener(NoRedirect)
    try:
        opener.open(urllib.request.Request(target, data=body), timeout=10)
    except urllib.error.HTTPError as answer:
        location = answer.headers.get("Location")
        if answer.code in (301, 302, 303, 307) and location:
            print(location)
            return
        raise SystemExit("the portal answered %d without a redirect" % answer.code)
    raise SystemExit("the portal answered without a redirect")


if __name__ == "__main__":
    main()
