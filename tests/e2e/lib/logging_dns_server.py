#!/usr/bin/env python3
"""dns_server.py's answers, with each question's name written to standard output as it comes,
so a test can tell which server a resolver asked. Usage: the same as dns_server.py."""
from dns_server import serve

if __name__ == "__main__":
    serve(log_questions=True)
