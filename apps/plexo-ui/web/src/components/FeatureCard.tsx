// The card the home and add-device pages are made of.
import type { ReactNode } from "react";

export interface FeatureCardProps {
  icon?: ReactNode;
  title: ReactNode;
  body: ReactNode;
  action?: ReactNode;
  note?: ReactNode;
  // The note's id, where it says why the card's action is off (it is then the action's description).
  noteId?: string;
  testId: string;
  children?: ReactNode;
}

export function FeatureCard({ icon, title, body, action, note, noteId, testId, children }: FeatureCardProps) {
  return (
    <section className="feature-card" data-testid={testId}>
      {icon && <div className="feature-card-icon">{icon}</div>}
      <h2 className="feature-card-title">{title}</h2>
      <p className="feature-card-body">{body}</p>
      {(action || note) && (
        <div className="feature-card-foot">
          {action}
          {note && (
            <span className="feature-card-note" id={noteId}>
              {note}
            </span>
          )}
        </div>
      )}
      {children}
    </section>
  );
}

// Line icons of the device families, drawn 28 px high.
export function FamilyIcon({ family }: { family: string }) {
  const common = { width: 34, height: 28, viewBox: "0 0 34 28", fill: "none", stroke: "currentColor", strokeWidth: 1.5, "aria-hidden": true } as const;
  switch (family) {
    case "korrin":
      return (
        <svg {...common}>
          <rect x={2} y={7} width={30} height={16} rx={2} />
          <path d="M6 12h2M11 12h2M16 12h2M21 12h2M26 12h2M8 17h18" />
          <circle cx={9} cy={4} r={2} />
          <circle cx={25} cy={4} r={2} />
        </svg>
      );
    case "ostrel":
      return (
        <svg {...common}>
          <rect x={7} y={2} width={20} height={24} rx={2} />
          <path d="M11 8h12M11 12h12M11 16h8" />
        </svg>
      );
    default:
      return (
        <svg {...common}>
          <rect x={2} y={4} width={30} height={20} rx={2} />
          <rect x={6} y={7} width={22} height={9} />
          <path d="M6 20h22" />
        </svg>
      );
  }
}
