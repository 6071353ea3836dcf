# Operators signing in: sessions, CSRF, limits, roles on every route, streams ending.
virede_gateway_e2e(sessions test_sessions.py 240)
