# The audit trail people read, retention, a person's export and erasure.
virede_gateway_e2e(audit test_audit.py 300)
