import { Component, type ReactNode } from "react";
import { call } from "../bridge";

interface State {
  hasError: boolean;
  error: string;
}

export class ErrorScreen extends Component<{ children: ReactNode }, State> {
  state: State = { hasError: false, error: "" };

  static getDerivedStateFromError(failure: unknown): State {
    const message = failure instanceof Error ? failure.message : "";
    return { hasError: true, error: message || "Unknown error" };
  }

  handleReload = () => {
    window.location.reload();
  };

  handleDisconnect = async () => {
    try {
      await call("Disconnect");
    } catch {
      // reload all the same
    }
    window.location.reload();
  };

  render() {
    if (!this.state.hasError) return this.props.children;
    return (
      <main className="error-screen" data-testid="error-screen">
        <div className="error-badge">
          <svg width="32" height="32" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" aria-hidden="true">
            <circle cx="12" cy="12" r="10" /><path d="M12 7v6" /><path d="M12 16.5v.5" />
          </svg>
        </div>
        <h1 className="error-title">Something went wrong</h1>
        <p className="error-text">{this.state.error}</p>
        <div className="error-actions">
          <button type="button" className="error-reload" onClick={this.handleReload}>Reload</button>
          <button type="button" className="error-disconnect" onClick={this.handleDisconnect}>Disconnect VPN</button>
        </div>
      </main>
    );
  }
}
