// The exceptions that Virede.Controller raises instead of the library's
// failure values.
using System;

namespace Virede
{
    /// <summary>Base of every failure that an operation of a <see cref="Controller"/> reports.</summary>
    public class ViredeException : Exception
    {
        /// <summary>A failure described by <paramref name="message"/>.</summary>
        public ViredeException(string message) : base(message) { }
    }

    /// <summary>No valid reply came within the time-out: the controller is silent or unreachable, or its
    /// reply was damaged on the way.</summary>
    public class NoReplyException : ViredeException
    {
        /// <summary>A missing reply described by <paramref name="message"/>.</summary>
        public NoReplyException(string message) : base(message) { }
    }

    /// <summary>The controller answered, but did not accept the command (or gave a reply that the command
    /// cannot use).</summary>
    public class RefusedException : ViredeException
    {
        /// <summary>A refusal described by <paramref name="message"/>, with the reply bytes as they came.</summary>
        public RefusedException(string message, byte[] reply) : base(message) { Reply = reply ?? new byte[0]; }

        /// <summary>The reply bytes as they came (empty when unknown).</summary>
        public byte[] Reply { get; private set; }
    }

    /// <summary>A reply that is no valid value (a clock reply that is no real date, a damaged transaction
    /// record).</summary>
    public class ControllerReplyException : ViredeException
    {
        /// <summary>A bad reply described by <paramref name="message"/>.</summary>
        public ControllerReplyException(string message) : base(message) { }
    }

    /// <summary>The link could not be opened; the message names the port (or address) and the system's
    /// reason.</summary>
    public class ConnectException : ViredeException
    {
        /// <summary>The link <paramref name="port"/> did not open, for <paramref name="reason"/>.</summary>
        public ConnectException(string port, string reason)
            : base(string.Format("cannot open {0}: {1}", port, reason))
        {
            Port = port;
            Reason = reason;
        }

        /// <summary>The port or address that did not open ("serial port /dev/ttyUSB0", "UDP host:port").</summary>
        public string Port { get; private set; }

        /// <summary>Why, as the system says it.</summary>
        public string Reason { get; private set; }
    }
}
