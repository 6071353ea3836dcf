# Attendance end to end: who was seen in a window, its CSV and its errors,
# against the real gateway and two simulated controllers.
virede_gateway_e2e(attendance test_attendance.py 300)
