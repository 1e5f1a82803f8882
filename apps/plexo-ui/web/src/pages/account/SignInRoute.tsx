// The sign-in route's own module. The account area shell shows the sign-in page too, so the page
// itself is shared between chunks; the route loads this module instead, which only that loading uses.
import { SignInPage } from "./SignInPage";

export default SignInPage;
